#include "job/job.h"
// Placeholder until the output job lands.
int PluginOutput(OutputInfo *) { return 1; }
