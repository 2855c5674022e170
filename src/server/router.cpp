// Routing table, the error-reply convention of the POST handlers, and OPTIONS / 404.
#include "server/server_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <algorithm>
#include <array>
#include <vector>
#include <iostream>

void handlePing(Connection& connection);
void handleLogTail(Connection& connection, const HttpRequest& request);

namespace {

// One row of the routing table. The texts are fixed when the table is built, and setPostHandler()
// fills in the handler at start-up. The views do not own their text, so they must refer to storage
// that outlives the table, as string literals do.
struct PostEndpoint {
    std::string_view path;
    // Text logged and fixed body sent for an error that is not a std::exception; an
    // empty log text marks an endpoint that reports its own errors (the stream).
    std::string_view nonStandardLog;
    std::string_view nonStandardBody;
    // While this is empty, routeRequest() passes over the row and the path gets a 404.
    PostHandler handler;
};

// In routing order. Paths never shadow each other (pathMatches is exact up to "?").
std::array<PostEndpoint, 6>& postEndpoints()
{
    // Built on the first call, so it is ready whichever part of the program asks first.
    static std::array<PostEndpoint, 6> endpoints{{
        {"/stepstream", {}, {}, {}},
        {"/csg", "[POST /csg] non-standard ERROR",
         "{\"success\":false,\"error\":\"non-standard exception (Manifold?)\"}", {}},
        {"/csgtree", "[POST /csgtree] non-standard ERROR",
         "{\"success\":false,\"error\":\"non-standard exception (Manifold tree?)\"}", {}},
        {"/smooth", "[POST /smooth] non-standard ERROR",
         "{\"success\":false,\"error\":\"non-standard exception (smooth)\"}", {}},
        {"/repair", "[POST /repair] non-standard ERROR",
         "{\"success\":false,\"error\":\"non-standard exception (repair)\"}", {}},
        {"/step", "[POST /step] non-standard exception caught - server still alive",
         "{\"success\":false,\"error\":\"non-standard exception (OCCT?)\"}", {}},
    }};
    return endpoints;
}

void sendNotFound(Connection& connection)
{
    sendResponse(connection, 404, "Not Found", "text/plain", "Not Found");
}

// Turns an exception into a log line and a 500 reply. That reply is a complete response with its
// own head, so it fits only where the handler threw before sending anything.
void runGuarded(const PostEndpoint& endpoint, Connection& connection, HttpRequest& request)
{
    try {
        endpoint.handler(connection, request);
    } catch (const std::exception& e) {
        std::cerr << colourCode(Colour::Red) << "[POST " << endpoint.path << "] ERROR:"
                  << resetCode() << " " << printableText(e.what()) << "\n";
        sendJsonError(connection, e.what());
    } catch (...) {
        std::cerr << colourCode(Colour::Red) << endpoint.nonStandardLog << resetCode() << "\n";
        sendResponse(connection, 500, "Internal Server Error", "application/json",
                     endpoint.nonStandardBody);
    }
}

struct AccessPolicy {
    std::vector<std::string> origins; // empty: any origin, any Host
    std::vector<std::string> hosts;   // the engine's own names with its port
};

AccessPolicy& accessPolicy()
{
    static AccessPolicy policy;
    return policy;
}

} // namespace

void setAccessPolicy(std::vector<std::string> allowedOrigins, int port)
{
    AccessPolicy& policy = accessPolicy();
    policy.origins = std::move(allowedOrigins);
    const std::string suffix = ":" + std::to_string(port);
    policy.hosts = {"127.0.0.1" + suffix, "localhost" + suffix};
}

namespace {

bool listed(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

bool admissible(const HttpRequest& request)
{
    const AccessPolicy& policy = accessPolicy();
    return policy.origins.empty() ||
           (listed(policy.hosts, request.host) && (request.origin.empty() || listed(policy.origins, request.origin)));
}

bool admitRequest(Connection& connection, const HttpRequest& request)
{
    const AccessPolicy& policy = accessPolicy();
    if (policy.origins.empty()) return true;
    const auto refuse = [&](const char* what, const std::string& value, const char* why) {
        connection.setAllowOrigin({});
        std::cerr << colourCode(Colour::Yellow) << "[HTTP] request refused:" << resetCode() << " " << what << " \""
                  << printableText(value.substr(0, 100)) << "\" " << why << "\n";
        sendResponse(connection, 403, "Forbidden", "text/plain", "Forbidden");
        return false;
    };
    if (!listed(policy.hosts, request.host)) return refuse("Host", request.host, "is not this engine's");
    // A page of another origin can send a simple request without a preflight; withholding
    // the grant only hides the reply from it, so the request is not run at all. Requests
    // without an Origin (tools, scripts) are no page's.
    if (!request.origin.empty() && !listed(policy.origins, request.origin))
        return refuse("Origin", request.origin, "is not on the allow-list");
    connection.setAllowOrigin(request.origin);
    return true;
}

// A name that is not in the table changes nothing and is not reported.
void setPostHandler(std::string_view endpoint, PostHandler handler)
{
    for (PostEndpoint& entry : postEndpoints()) {
        if (entry.path == endpoint) {
            entry.handler = std::move(handler);
            return;
        }
    }
}

// Matches the whole path up to a query: "/csg?x=1" matches "/csg", while "/csgtree" does not,
// because 't' follows the prefix. A path shorter than the endpoint fails the first test, as
// substr() just returns what there is.
bool pathMatches(std::string_view path, std::string_view endpoint)
{
    if (path.substr(0, endpoint.size()) != endpoint) return false;
    return path.size() == endpoint.size() || path[endpoint.size()] == '?';
}

std::string jsonErrorBody(std::string_view message)
{
    std::string body = "{\"success\":false,\"error\":\"";
    appendJsonEscaped(body, message);
    body += "\"}";
    return body;
}

void sendJsonError(Connection& connection, std::string_view message)
{
    sendResponse(connection, 500, "Internal Server Error", "application/json", jsonErrorBody(message));
}

void routeRequest(Connection& connection, HttpRequest& request)
{
    if (!admitRequest(connection, request)) return;
    if (request.method == "OPTIONS") {
        sendPreflightResponse(connection);
        return;
    }
    if (request.method == "GET") {
        if (request.path == "/ping") {
            handlePing(connection);
            return;
        }
        if (pathMatches(request.path, "/log")) {
            handleLogTail(connection, request);
            return;
        }
    }
    if (request.method == "POST") {
        // Bytes that came with the head past the declared length belong to no request:
        // what a handler sees must not depend on how the client's sends were segmented.
        if (request.body.size() > request.contentLength) request.body.resize(request.contentLength);
        for (const PostEndpoint& endpoint : postEndpoints()) {
            if (!endpoint.handler || !pathMatches(request.path, endpoint.path)) continue;
            if (endpoint.nonStandardLog.empty())
                endpoint.handler(connection, request);
            else
                runGuarded(endpoint, connection, request);
            return;
        }
    }
    sendNotFound(connection);
}
