#!/bin/bash
# One shard of a list per array task; see docs/scale-out.md.
#
#   export TESSARO_API_KEY="$(cat ~/.config/tessaro/api-key)"   # passed on by sbatch, never an argument
#   sbatch --array=0-7%2 deploy/slurm/tessaro-clean.sbatch list.txt /shared/clean
#
# The array must be one row (a-b or a-b:step); --shard auto numbers its tasks from its lowest id.
#SBATCH --job-name=tessaro-clean
#SBATCH --cpus-per-task=2
#SBATCH --mem=1G
#SBATCH --output=tessaro-%A_%a.log
#SBATCH --requeue
set -euo pipefail

list=${1:?the list of songs, one path a line}
out=${2:?the folder for the clean files}
: "${TESSARO_API_KEY:?export TESSARO_API_KEY before sbatch}"
mkdir -p "$out/reports"
# Node-local scratch for the decoded songs in flight, when the cluster provides one.
export TMPDIR=${SLURM_TMPDIR:-${TMPDIR:-/tmp}}

exec tessaro clean --stdin --shard auto --skip-existing --json --concurrency 2 \
  --output-dir "$out" \
  --report "$out/reports/report-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}.jsonl" \
  < "$list" > "$out/reports/events-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}.jsonl"
