#pragma once
// `kadrillo --batch --dry-run JOB.txt`: prints the job record, one field a line.

#include <iosfwd>
#include <string>

#include "settings/extract_settings.h"

namespace kadrillo::app {

// Writes the record in the dry run's fixed form.
void printJobRecord(const ExtractSettings& job, std::ostream& out);

// Reads the job file and prints it. Returns the process's exit code: 0, or 2 when the job file
// cannot be read (the reader's message has been printed then).
int runDryRun(const std::string& jobFile, std::ostream& out);

}  // namespace kadrillo::app
