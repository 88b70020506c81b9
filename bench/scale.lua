-- Cycles through the request paths in the file named by PATHS_FILE (one per
-- line; a single path when PATHS_FILE is unset and PATH_ONE is set), each
-- thread from its own offset, with the bearer token from TOKEN; prints
-- "p50 p95 p99 non2xx requests" in milliseconds at the end.
local paths = {}
local idx = 0
local token = os.getenv("TOKEN") or ""

function setup(thread)
  thread:set("offset", math.random(1, 1000))
end

function init(args)
  local file = os.getenv("PATHS_FILE")
  if file and #file > 0 then
    for line in io.lines(file) do
      if #line > 0 then paths[#paths + 1] = line end
    end
  else
    paths[1] = os.getenv("PATH_ONE")
  end
  idx = tonumber(offset) or 0
end

function request()
  idx = idx + 1
  local p = paths[(idx % #paths) + 1]
  return wrk.format("GET", p, { ["Authorization"] = "Bearer " .. token })
end

function done(summary, latency, requests)
  local non2xx = summary.errors.status + summary.errors.timeout + summary.errors.connect + summary.errors.read
  io.write(string.format("%.2f %.2f %.2f %d %d\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000,
    latency:percentile(99) / 1000, non2xx, summary.requests))
end
