/*
 * Fills GranPeriod from a numeric step by way of platform::MinutePeriod.
 */
#include <string>

#include "model/model.h"
#include "platform/time_text.h"

namespace model {

void ApplicationPercentileParams::SetGranPeriod(int64_t step) {
  GranPeriod = platform::MinutePeriod(step);
}

}  // namespace model
