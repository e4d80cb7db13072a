/*
 * oxazt-webproxy: a small HTTP/1.1 reverse proxy that runs the
 * content-based-routing plug-in. A parent process listens and forks worker
 * processes; each worker loads the plug-in, accepts one connection at a
 * time (blocking I/O), reads one request, lets the plug-in choose the
 * server, forwards the request there and returns the answer, then closes.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

/* The worker's settings (from the command line). */
struct WpConfig {
    std::string listenAddr = "0.0.0.0";
    uint16_t usListenPort = 0;
    int iWorkers = 4;
    std::string pluginPath;     /* empty: no plug-in */
    std::string initString;     /* the plug-in's "INIT_STRING" */
    std::string defaultRoute;   /* "ADDRESS:PORT" for requests the plug-in does not route; empty: 503 */
    std::string cachePrefix;    /* GET answers 200 for URLs with this prefix are kept; empty: no caching */
    int iLogFd = 2;
};

/* One request's variables, read and set by the plug-in through the proxy's calls. */
struct WpRequestVars {
    std::map<std::string, std::string> vars;
    const WpConfig* pcfg = nullptr;
};

/* ---- the shared cache (WP_Cache.cpp): one table for all workers ---- */

/* Makes the table before the workers are forked: true, or false. */
bool WP_CacheInit();
/* Whether the table holds the URL. */
bool WP_CacheHas(const std::string& url);
/* The stored answer for the URL into *pout: true, or false when it is not there. */
bool WP_CacheGet(const std::string& url, std::string* pout);
/* Keeps an answer for the URL (too long ones are not kept; the oldest entry gives way). */
void WP_CachePut(const std::string& url, const std::string& answer);

/* ---- the worker (WP_Worker.cpp) ---- */

/* Runs one worker on the listening socket until SIGTERM: its exit status. */
int WP_WorkerRun(const WpConfig& cfg, int fdListen);
/* Writes one line to the proxy's log (control characters shown as '?'). */
void WP_Log(const WpConfig& cfg, const std::string& line);
