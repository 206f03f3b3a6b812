-- wrk script: every request is a POST of the three switch states [1,2,3].
wrk.method = "POST"
wrk.body = "[1,2,3]"
wrk.headers["Content-Type"] = "application/json"
