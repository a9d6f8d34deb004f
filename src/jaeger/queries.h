// The query functions of the routes under /jaeger: build, send through the shared Druid
// client, reshape. Any failed exchange or unreadable reply is logged with its detail and
// answered as one 500 "Something went wrong in druid query"; an overload keeps its own status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "druidQuery/async.h"
#include "godruid/client.h"
#include "jaeger/params.h"
#include "jaeger/span_model.h"

namespace jaeger {

using druidQuery::Async;

Async<std::vector<std::string>> GetServices(godruid::Client& client);
Async<std::vector<std::string>> GetOperationNames(godruid::Client& client, std::string service);
Async<std::vector<Operation>> GetOperations(godruid::Client& client, OperationsParams p);
// The trace, or none when no span of it lies in the window.
Async<std::optional<Trace>> GetTrace(godruid::Client& client, TraceParams p);
// At most two exchanges: the ids of the matching traces, then all their spans.
Async<std::vector<Trace>> FindTraces(godruid::Client& client, TraceSearchParams p);
Async<std::vector<Dependency>> GetDependencies(godruid::Client& client, DependenciesParams p);

}  // namespace jaeger
