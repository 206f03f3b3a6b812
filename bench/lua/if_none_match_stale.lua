-- wrk script: every request is a GET naming a tag that no longer holds (a 200 each), the same
-- request as if_none_match.lua's but for the tag.
wrk.headers["If-None-Match"] = '"0000000000000000-0"'
