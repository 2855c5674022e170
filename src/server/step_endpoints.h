// POST /step and POST /stepstream.
#pragma once

#include "server/server.h"

// A deflection given on the command line applies to every import whose query gives none.
void setCommandLineDeflection(double deflectionMm);

void handleStep(Connection& connection, HttpRequest& request);
void handleStepStream(Connection& connection, HttpRequest& request);
