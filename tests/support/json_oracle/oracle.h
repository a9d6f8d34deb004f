// Everything of the oracle (see shared.h).
#pragma once

#include "json_oracle/decode.h"
#include "json_oracle/encode.h"
#include "json_oracle/reader.h"
#include "json_oracle/scan_result.h"
#include "json_oracle/shared.h"
#include "json_oracle/writer.h"
