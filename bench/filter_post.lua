-- wrk: every request posts the same filter query.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"filter":"fileMethod.name ~ \\"login\\""}'
