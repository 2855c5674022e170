// POST /csg, /csgtree and /repair as the server serves them: each request is answered in
// the worker process by the mesh services registered there, so that a crash inside the
// boolean library costs that request, not the engine.
#pragma once

#include "server/server.h"

void handleMeshRequestInWorker(Connection& connection, HttpRequest& request);
