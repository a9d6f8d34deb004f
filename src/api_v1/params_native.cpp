#include <string>

#include "api_v1/params.h"
#include "platform/time_text.h"

namespace api_v1 {

void ApplicationPercentileParams::SetGranPeriod(int64_t step) {
  GranPeriod = platform::MinutePeriod(step);
}

}  // namespace api_v1
