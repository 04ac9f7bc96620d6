#!/usr/bin/env python3
# The plain reference of the jobs-visit benchmark in Python: lists a jobs directory and reads and
# parses the two files of every job, job.json and state.json, by their paths. Prints the number
# of files parsed. Usage: jobs_reader.py JOBS_DIRECTORY
import json
import os
import sys

jobs = sys.argv[1]
parsed = 0
for name in os.listdir(jobs):
    job = os.path.join(jobs, name)
    if not name.startswith("job_") or os.path.islink(job) or not os.path.isdir(job):
        continue
    for file in ("job.json", "state.json"):
        with open(os.path.join(job, file), "rb") as f:
            json.loads(f.read())
        parsed += 1
print(parsed)
