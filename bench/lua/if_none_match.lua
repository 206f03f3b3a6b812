-- wrk script: every request is a GET with If-None-Match set to CORVANE_TAG (a 304 each).
wrk.headers["If-None-Match"] = os.getenv("CORVANE_TAG")
