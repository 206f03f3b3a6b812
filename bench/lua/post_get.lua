-- wrk script: POST [1,2,3] and GET in turn, so that GETs find the momentary switch set.
local posted = false
request = function()
    posted = not posted
    if posted then
        return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, "[1,2,3]")
    end
    return wrk.format("GET", nil)
end
