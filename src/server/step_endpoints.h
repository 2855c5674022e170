// POST /step and POST /stepstream.
#pragma once

#include "server/server.h"

// A deflection given on the command line (EngineSettings::forcedDeflection) applies to
// every import whose query gives none.
void handleStep(Connection& connection, HttpRequest& request);
void handleStepStream(Connection& connection, HttpRequest& request);
