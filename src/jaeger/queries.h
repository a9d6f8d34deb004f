// The query functions of the routes under /jaeger: build, send through the shared Druid
// client, reshape. Any failed exchange or unreadable reply is logged with its detail and
// answered as one 500 "Something went wrong in druid query"; an overload keeps its own status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "druid/async.h"
#include "druid/client.h"
#include "jaeger/params.h"
#include "jaeger/span_model.h"

namespace jaeger {

using druid::Async;

Async<std::vector<std::string>> GetServices(druid::Client& client);
Async<std::vector<std::string>> GetOperationNames(druid::Client& client, std::string service);
Async<std::vector<Operation>> GetOperations(druid::Client& client, OperationsParams p);
// The trace, or none when no span of it lies in its window (widened: see TraceQuery). Of two
// stored forms of the id that both hold spans, the first StoredIdsToFind gives.
Async<std::optional<Trace>> GetTrace(druid::Client& client, TraceParams p);
// The traces `p` names, in that order, those without a span in the scanned interval left out;
// one exchange.
Async<std::vector<Trace>> GetTraces(druid::Client& client, TraceIdsParams p);
// At most two exchanges: the ids of the matching traces, then all their spans.
Async<std::vector<Trace>> FindTraces(druid::Client& client, TraceSearchParams p);
// Two exchanges: the client-span edges, then the messaging counts; merged (MergedEdges).
Async<std::vector<Dependency>> GetDependencies(druid::Client& client, DependenciesParams p);

}  // namespace jaeger
