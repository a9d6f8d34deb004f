#include <string>

#include "platform/time_text.h"
#include "model/model.h"

namespace model {

void ApplicationPercentileParams::SetGranPeriod(int64_t step) {
  GranPeriod = platform::MinutePeriod(step);
}

}  // namespace model
