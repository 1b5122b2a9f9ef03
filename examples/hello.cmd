#!/bin/sh
# A first Varnock job: one serial step that says who, where and what it is,
# then works for a few seconds (long enough to be seen running in vnrq).
# Submit it from a folder of yours:  vnrsubmit hello.cmd
# Its output goes to hello.out (and its errors to hello.err) in that folder.
#VNR job_name = hello
#VNR output   = hello.out
#VNR error    = hello.err
echo "Hello from Varnock: step $VARN_STEP_ID runs as $(id -un) on $(hostname) in $(pwd)"
sleep 8
echo "Done at $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
