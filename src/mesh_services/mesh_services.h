// Mesh services: the four mesh endpoints.
#pragma once

class Connection;
struct HttpRequest;

// The four mesh endpoints; errors are raised for the router's error reply.
void handleCsg(Connection& connection, HttpRequest& request);
void handleCsgTree(Connection& connection, HttpRequest& request);
void handleSmooth(Connection& connection, HttpRequest& request);
void handleRepair(Connection& connection, HttpRequest& request);
