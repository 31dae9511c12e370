#pragma once
// The full help of -h: every mode, both special forms and every option with an example,
// as lines of at most 79 columns. Its source is tool/dicom-help.txt, from which the build
// also makes the manual page; the definition is generated (scripts/gen-help.py).

extern const char kHelpText[];
