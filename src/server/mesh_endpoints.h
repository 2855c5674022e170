// POST /csg, /csgtree, /repair and /smooth as the server serves them. The booleans and
// the repair are answered in the worker process, so that a crash inside the boolean
// library costs that request, not the engine; smoothing runs here. Either way the mesh
// services return a reply and this side writes it as HTTP.
#pragma once

#include "mesh_services/mesh_services.h"
#include "server/server.h"

void handleMeshRequestInWorker(Connection& connection, HttpRequest& request);
// A mesh endpoint run in this process.
PostHandler meshEndpointHere(MeshHandler handler);
// A mesh reply as HTTP: chunked, a chunk per block, or with a Content-Length.
void sendMeshReply(Connection& connection, const MeshReply& reply);
