#!/usr/bin/env python3
# The plain reference of the jobs-visit benchmark in Python: lists a jobs directory and reads and
# parses the two files of every job, job.json and state.json, by their paths. Prints the number
# of files parsed. Usage: jobs_reader.py JOBS_DIRECTORY
import json, os, sys
jobs = sys.argv[1]
parsed = 0
with os.scandir(jobs) as it:
    for entry in it:
        if not entry.name.startswith("job_") or not entry.is_dir(follow_symlinks=False):
            continue
        for file in ("job.json", "state.json"):
            with open(os.path.join(entry.path, file), "rb") as f:
                json.loads(f.read())
            parsed += 1
print(parsed)
