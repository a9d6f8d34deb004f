#include <string>

#include "app/time_params.h"
#include "model/model.h"

namespace model {

void ApplicationPercentileParams::SetGranPeriod(int64_t step) {
  GranPeriod = app::MinutePeriod(step);
}

}  // namespace model
