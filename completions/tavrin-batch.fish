# fish completion for tavrin-batch

function __tavrin_batch_report
    contains -- report (commandline -opc)
end

complete -c tavrin-batch -f
complete -c tavrin-batch -n 'not __tavrin_batch_report' -a report -d 'Turn results files into a page and a CSV'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l resume -d 'Finish the cut-off batch of this alphas.json'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l skip-done -d 'Do not run what already succeeded with the same settings'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l retries -x -a '0 1 2 3 5 10 20' -d 'Send a request that failed for a passing reason again, up to N times'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l max-wait-full -x -a '0 60 180 600 3600' -d 'How long a full platform is waited on with none of the batch running'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -s j -l parallel -x -a '1 2 3 4 5 6 7 8 9 10' -d 'Keep up to N simulations in flight'
set -l __tavrin_batch_settings instrumentType= region= universe= delay= decay= truncation= neutralization= pasteurization= unitHandling= nanHandling= language= visualization=
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l set -x -a "$__tavrin_batch_settings" -d 'Give every entry this setting unless it gives it itself'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l sweep -x -a "$__tavrin_batch_settings" -d 'Run every entry once per value of this setting'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l yes -d 'Send a sweep of more than 1000 submissions without asking'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l dry-run -d 'Check the input and show each submission, send nothing'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -s q -l quiet -d 'Print one line per finished entry, the results file and a summary line'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l json -d 'Print JSON Lines, one object per event'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l fail-on-error -d 'Exit with status 3 when an entry failed'
complete -c tavrin-batch -n 'not __tavrin_batch_report' -l version -d 'Print the version'
complete -c tavrin-batch -s h -l help -d 'Print the usage'
complete -c tavrin-batch -l lang -x -a 'zh en' -d 'The language of the output (default zh)'
# Results files, and directories to reach them.
function __tavrin_batch_results_files
    set -l token (commandline -ct)
    for f in $token*.json $token*/
        echo $f
    end
end
complete -c tavrin-batch -n __tavrin_batch_report -a '(__tavrin_batch_results_files)' -d 'Results file'
complete -c tavrin-batch -n __tavrin_batch_report -s o -l output -x -a '(__fish_complete_directories)' -d 'Write the report into this directory'
complete -c tavrin-batch -n __tavrin_batch_report -l open -d 'Open the page in a browser with xdg-open'
