-- wrk script of the load runs. Environment (all optional):
--   WRK_REQUEST_FILE  a file whose first line is the request target and whose rest is a JSON body:
--                     the request is then a POST of that body to that target (the broker stand-in
--                     is called with exactly what the service sends it)
--   WRK_HEADER        one extra "Name: value" request header, such as "Accept-Encoding: gzip"
-- At the end one machine-readable line goes to standard output:
--   RESULT requests=… duration_us=… bytes=… errors=… bad_status=… p50_us=… p90_us=… p99_us=… max_us=…

local request_file = os.getenv("WRK_REQUEST_FILE")
if request_file then
  local f = assert(io.open(request_file, "rb"))
  local target = f:read("*l")
  local body = f:read("*a")
  f:close()
  wrk.method = "POST"
  wrk.path = target
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

local header = os.getenv("WRK_HEADER")
if header then
  local name, value = header:match("^([^:]+):%s*(.*)$")
  wrk.headers[name] = value
end

-- No response() callback: it would make wrk hand every body to Lua, which slows the load
-- generator itself on big replies. wrk's own error count covers statuses above 399.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d connect_errors=%d timeouts=%d bad_status=%d " ..
    "p50_us=%d p90_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.status + e.timeout, e.connect, e.timeout, e.status,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
