"""The runner: the part of ./run that runs the module's test in an interpreter, judges
how it ended and says so (stderr, the JUnit report, the CI's views).

Each module has one job, and imports only those listed before it:

  catalog      the case catalogue as data: an id and a sentence per case
  testform     the test's Python form read: cases in run order, lines, statements
  cases        a case with its catalogue entry; the catalogue's checks; case names
  module_form  the test form a module file names (its note), and which one a run is judged by
  statuses     the exit statuses, in one table
  interpreter  the interpreter as it says itself, and the module file it imports
  record       the record of how the import ended, validated (EndRecord)
  output       the module's standard output read back into cases
  judge        the status and the line said, from the record and the interpreter
  explain      the failed checks explained, the closing summary
  junit        the JUnit reports, and the one safe way they reach their file
  ci_views     GitHub Actions' annotations and job summary
  supervise    the interpreter and its processes: output, time limit, cancel, stop
  options      the command line (argparse)
  cli          the main line, which uses all of the above

end_record.py, module_lines.py and reevaluate.py run inside the interpreter under test,
read from their files: they import nothing of the runner.
"""
