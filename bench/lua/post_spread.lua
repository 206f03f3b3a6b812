-- wrk script: POST [1,2,3] to hooks spread-0 .. spread-(N-1) in turn, N from CORVANE_HOOKS
-- (default 64), each with the key in CORVANE_KEY; each thread starts at its own hook.
local hooks = tonumber(os.getenv("CORVANE_HOOKS") or "64")
local key = os.getenv("CORVANE_KEY") or ""
local next_hook = 0
local started = 0

setup = function(thread)
    thread:set("next_hook", started)
    started = started + 17
end

request = function()
    next_hook = (next_hook + 1) % hooks
    return wrk.format("POST", "/spread-" .. next_hook .. "?key=" .. key,
        {["Content-Type"] = "application/json"}, "[1,2,3]")
end
