#pragma once
// The toolkit's one diagnostic channel. Without a hook a report prints "DICOM ERROR "
// and the formatted message to standard output and returns 0; with a hook installed the
// hook gets the three arguments and the report returns 1 (readers then stop on errors).
//
// Levels: 1 out of memory, 2 parse and protocol errors, 3 link events and warnings,
// 4 negotiation refusals.

using ErrorHook = void (*)(int level, const char* format, int number);

// Installs (or, with nullptr, removes) the process-wide hook.
void SetErrorHook(ErrorHook hook);

// Formats `format` with `number` (one conversion at most) and reports it.
int ReportError(int level, const char* format, int number);
