/*
 * One worker of the proxy: loads the plug-in, supplies the four calls that
 * it makes into the proxy, and serves one connection at a time:
 *   read the request; fill its variables; the plug-in's pre-exit; answer
 *   from the cache, or forward to the server the plug-in chose
 *   ("CBR_CHOSENSERVER"), else to the default route; add the plug-in's
 *   "HTTP_*" variables (the affinity cookie) to the answer; the post-exit.
 * Every connection is closed after its answer ("Connection: close").
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CBR_Proxy.h"
#include "WP_Proxy.h"

namespace {

// Checked before each read, so a head may pass this limit by up to one buffer (16384 bytes) before
// the answer is 431.
constexpr size_t kHeadMax = 256 * 1024;
// Caps both a request's body (413) and a server's whole answer in prv_Forward.
constexpr size_t kBodyMax = 16 * 1024 * 1024;
// Set as both receive and send timeouts on the client socket and on each server socket; a recv
// that times out returns -1, which ends the request or the forward.
constexpr int kIoTimeoutSeconds = 10;

// Set by prv_OnStop in this worker; it ends the accept loop and stops prv_Recv from retrying after
// a signal.
volatile sig_atomic_t g_bStop = 0;

using InitFn = void (*)(void*, int32_t*, int32_t*, int32_t*);
using ExitFn = void (*)(void*, int32_t*);
// When a plug-in is configured, loading fails unless all four entry points are found; with no
// plug-in all stay null, and every call site then skips them.
struct Plugin {
    void* pvLib = nullptr;
    InitFn pfnInit = nullptr;
    ExitFn pfnPre = nullptr;
    ExitFn pfnPost = nullptr;
    ExitFn pfnTerm = nullptr;
};

// The header block runs from after the request line to the blank line, which it does not include.
struct Request {
    std::string method, url, protocol;
    std::string headers; /* the header lines, each ending in CRLF */
    std::string body;
};

// Lowercases only ASCII letters, independent of the locale; header names are compared through it.
std::string prv_Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends continue from the offset,
// and a send returning 0, or failing with anything but EINTR, gives false.
bool prv_SendAll(int fd, const std::string& data)
{
    size_t ulOff = 0;
    while (ulOff < data.size()) {
        const ssize_t n = send(fd, data.data() + ulOff, data.size() - ulOff, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ulOff += static_cast<size_t>(n);
    }
    return true;
}

/* recv, taken again after a signal unless the worker is stopping. */
ssize_t prv_Recv(int fd, char* pcBuf, size_t ulSize)
{
    for (;;) {
        const ssize_t n = recv(fd, pcBuf, ulSize, 0);
        // Without the g_bStop test, a SIGTERM during a blocked read would be retried and the
        // worker would linger until the timeout.
        if (n < 0 && errno == EINTR && !g_bStop) continue;
        return n;
    }
}

void prv_SetTimeouts(int fd)
{
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

/* Runs each(line) for the CRLF-ended header lines, in order, until it answers true. */
template <typename Each>
void prv_EachHeaderLine(const std::string& headers, Each each)
{
    size_t ulPos = 0;
    while (ulPos < headers.size()) {
        // A last line without CRLF is handed over whole; since the header blocks end in CRLF, the
        // loop stops right after the last line.
        size_t ulEnd = headers.find("\r\n", ulPos);
        if (ulEnd == std::string::npos) ulEnd = headers.size();
        if (each(headers.substr(ulPos, ulEnd - ulPos))) return;
        ulPos = ulEnd + 2;
    }
}

/* A header's value from CRLF-ended header lines (the first of that name, any case), or "". */
std::string prv_HeaderValue(const std::string& headers, const std::string& nameLower)
{
    std::string value;
    prv_EachHeaderLine(headers, [&](const std::string& line) {
        // Lines without a colon, or with another name, are skipped; leading spaces and tabs are
        // trimmed from the value but trailing ones are kept, so "Content-Length:  12" gives "12".
        const size_t ulColon = line.find(':');
        if (ulColon == std::string::npos || prv_Lower(line.substr(0, ulColon)) != nameLower) return false;
        size_t ulV = ulColon + 1;
        while (ulV < line.size() && (line[ulV] == ' ' || line[ulV] == '\t')) ulV++;
        value = line.substr(ulV);
        return true;
    });
    return value;
}

/* The header lines without the hop-by-hop ones that this proxy answers for itself. */
std::string prv_EndToEndHeaders(const std::string& headers)
{
    std::string out;
    prv_EachHeaderLine(headers, [&](const std::string& line) {
        // A line without a colon yields npos, so the whole line is taken as the name; empty lines
        // are left out.
        const std::string name = prv_Lower(line.substr(0, line.find(':')));
        if (!line.empty() && name != "connection" && name != "keep-alive" && name != "proxy-connection")
            out += line + "\r\n";
        return false;
    });
    return out;
}

/* Reads one request (head and a Content-Length body): 0, or the HTTP status to answer with. */
int prv_ReadRequest(int fd, Request* preq)
{
    std::string data;
    char buf[16384];
    size_t ulHeadEnd;
    // The buffer may already hold body bytes past the blank line; they are taken as the start of
    // the body below.
    while ((ulHeadEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kHeadMax) return 431;
        const ssize_t n = prv_Recv(fd, buf, sizeof(buf));
        // A closed connection (0) or a failed or timed-out read gives -1, for which prv_Serve
        // sends no answer.
        if (n <= 0) return -1;
        data.append(buf, static_cast<size_t>(n));
    }
    const size_t ulLineEnd = data.find("\r\n");
    const std::string line = data.substr(0, ulLineEnd);
    // The method ends at the first space and the protocol starts after the last, so "GET /a b
    // HTTP/1.1" gives the URL "/a b"; a line with a single space makes both positions equal and is
    // answered with 400.
    const size_t ulSp1 = line.find(' '), ulSp2 = line.rfind(' ');
    if (ulSp1 == std::string::npos || ulSp2 == ulSp1) return 400;
    preq->method = line.substr(0, ulSp1);
    preq->url = line.substr(ulSp1 + 1, ulSp2 - ulSp1 - 1);
    preq->protocol = line.substr(ulSp2 + 1);
    if (preq->url.empty() || preq->protocol.rfind("HTTP/", 0) != 0) return 400;
    // Keeps the CRLF of the last header line but not the blank line: for "GET / HTTP/1.1\r\nHost:
    // x\r\n\r\n" the block is "Host: x\r\n".
    preq->headers = data.substr(ulLineEnd + 2, ulHeadEnd + 2 - (ulLineEnd + 2));
    // Only Content-Length bodies are read, so any Transfer-Encoding header gets 411.
    if (!prv_HeaderValue(preq->headers, "transfer-encoding").empty()) return 411;
    const std::string cl = prv_HeaderValue(preq->headers, "content-length");
    size_t ulBody = 0;
    if (!cl.empty()) {
        // At most 9 digits keeps stoul far from overflow; the largest, 999999999, is then refused
        // by kBodyMax with 413.
        if (cl.find_first_not_of("0123456789") != std::string::npos || cl.size() > 9) return 400;
        ulBody = std::stoul(cl);
        if (ulBody > kBodyMax) return 413;
    }
    preq->body = data.substr(ulHeadEnd + 4);
    while (preq->body.size() < ulBody) {
        const ssize_t n = prv_Recv(fd, buf, sizeof(buf));
        if (n <= 0) return -1;
        preq->body.append(buf, static_cast<size_t>(n));
    }
    // Bytes read beyond Content-Length are cut off and never forwarded.
    preq->body.resize(ulBody);
    return 0;
}

std::string prv_StatusAnswer(int iStatus)
{
    // Any status not named here, 503 among them, gets "Service Unavailable".
    const char* pszText = iStatus == 400 ? "Bad Request"
                          : iStatus == 411 ? "Length Required"
                          : iStatus == 413 ? "Content Too Large"
                          : iStatus == 431 ? "Request Header Fields Too Large"
                          : iStatus == 502 ? "Bad Gateway"
                                           : "Service Unavailable";
    // For 502 the body is "502 Bad Gateway\n", 16 bytes, which is the Content-Length sent.
    const std::string body = std::to_string(iStatus) + " " + pszText + "\n";
    return "HTTP/1.1 " + std::to_string(iStatus) + " " + pszText +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

/* "a.b.c.d:port" into an address: true, or false. Host names are not accepted. */
bool prv_ParseTarget(const std::string& text, sockaddr_in* psa)
{
    const size_t ulColon = text.rfind(':');
    if (ulColon == std::string::npos) return false;
    const std::string port = text.substr(ulColon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long ulPort = std::stoul(port);
    if (ulPort == 0 || ulPort > 65535) return false;
    *psa = sockaddr_in{};
    psa->sin_family = AF_INET;
    psa->sin_port = htons(static_cast<uint16_t>(ulPort));
    // Only a dotted IPv4 address passes inet_pton, so a host name makes prv_Answer answer 503.
    return inet_pton(AF_INET, text.substr(0, ulColon).c_str(), &psa->sin_addr) == 1;
}

/* Sends the request to the server and reads its whole answer (it closes): true, or false. */
bool prv_Forward(const sockaddr_in& sa, const Request& req, std::string* panswer)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    prv_SetTimeouts(fd);
    bool bOk = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    if (bOk) {
        const int iOne = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        // The request is rebuilt with the client's hop-by-hop headers removed and one "Connection:
        // close", so the server ends its answer by closing, which is what ends the read loop
        // below.
        bOk = prv_SendAll(fd, req.method + " " + req.url + " " + req.protocol + "\r\n" +
                                  prv_EndToEndHeaders(req.headers) + "Connection: close\r\n\r\n" + req.body);
    }
    char buf[16384];
    while (bOk) {
        const ssize_t n = prv_Recv(fd, buf, sizeof(buf));
        // A failed or timed-out read fails the forward, while a clean close (0) just ends the
        // answer.
        if (n < 0) bOk = false;
        if (n <= 0) break;
        panswer->append(buf, static_cast<size_t>(n));
        if (panswer->size() > kBodyMax) bOk = false;
    }
    close(fd);
    // The answer must hold at least a complete head; otherwise prv_Answer answers 502.
    return bOk && panswer->find("\r\n\r\n") != std::string::npos;
}

/* The server's answer re-framed for the client: hop-by-hop headers dropped, extra lines added, closed after. */
std::string prv_Reframe(const std::string& answer, const std::string& extraHeaders)
{
    // prv_Forward only succeeds when the blank line is present, so both finds succeed here.
    const size_t ulHeadEnd = answer.find("\r\n\r\n");
    const size_t ulLineEnd = answer.find("\r\n");
    const std::string headers = answer.substr(ulLineEnd + 2, ulHeadEnd + 2 - (ulLineEnd + 2));
    const std::string body = answer.substr(ulHeadEnd + 4);
    std::string out = answer.substr(0, ulLineEnd + 2) + prv_EndToEndHeaders(headers);
    // With neither header from the server, the body is everything read until it closed, so its
    // size is given to the client as Content-Length.
    if (prv_HeaderValue(headers, "content-length").empty() && prv_HeaderValue(headers, "transfer-encoding").empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + extraHeaders + "Connection: close\r\n\r\n" + body;
}

/* The response header lines that the plug-in set as "HTTP_<name>" variables. */
std::string prv_PluginHeaders(const WpRequestVars& rv)
{
    std::string out;
    for (const auto& [name, value] : rv.vars)
        if (name.rfind("HTTP_", 0) == 0 && name != "HTTP_HEADERS") out += name.substr(5) + ": " + value + "\r\n";
    return out;
}

std::string prv_AddrText(const sockaddr_in& sa)
{
    // Stays empty when inet_ntop fails.
    char sz[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, sz, sizeof(sz));
    return sz;
}

/* The variables of a new request (the plug-in reads them and adds its own). */
void prv_FillVars(const WpConfig& cfg, int fd, const Request& req, WpRequestVars* prv)
{
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    prv->vars.clear();
    prv->pcfg = &cfg;
    prv->vars["INIT_STRING"] = cfg.initString;
    prv->vars["REQUEST_METHOD"] = req.method;
    prv->vars["URL"] = req.url;
    prv->vars["CLIENT_PROTOCOL"] = req.protocol;
    prv->vars["HTTP_HEADERS"] = req.headers;
    prv->vars["SERVER_PORT"] = std::to_string(ntohs(local.sin_port));
    prv->vars["REMOTE_ADDR"] = prv_AddrText(peer);
    prv->vars["ORIGINAL_HOST"] = prv_AddrText(local);
}

/* The answer to one request; the plug-in's exits around it. */
std::string prv_Answer(const WpConfig& cfg, const Plugin& plugin, const Request& req, WpRequestVars* prv)
{
    int32_t lPre = 0;
    // The pre-exit runs before the cache lookup, so it sees every request, cached ones included.
    if (plugin.pfnPre != nullptr) plugin.pfnPre(prv, &lPre);
    std::string answer;
    // A cached answer goes back exactly as stored, without this request's plug-in header lines.
    if (req.method == "GET" && WP_CacheGet(req.url, &answer)) return answer;

    std::string target = cfg.defaultRoute;
    auto it = prv->vars.find("CBR_CHOSENSERVER");
    // The plug-in's choice wins only when a pre-exit ran, returned 0 and set CBR_CHOSENSERVER;
    // otherwise the default route is used, and an empty one fails to parse, giving 503.
    if (plugin.pfnPre != nullptr && lPre == 0 && it != prv->vars.end()) target = it->second;
    sockaddr_in sa{};
    if (!prv_ParseTarget(target, &sa)) return prv_StatusAnswer(503);
    std::string raw;
    if (!prv_Forward(sa, req, &raw)) return prv_StatusAnswer(502);
    // Only answers whose status line is 200 under HTTP/1.1 or HTTP/1.0 may be cached.
    const bool bOkAnswer = raw.rfind("HTTP/1.1 200 ", 0) == 0 || raw.rfind("HTTP/1.0 200 ", 0) == 0;
    if (req.method == "GET" && !cfg.cachePrefix.empty() && req.url.rfind(cfg.cachePrefix, 0) == 0 && bOkAnswer)
        WP_CachePut(req.url, prv_Reframe(raw, ""));
    // With no plug-in lPre stays 0, but the only HTTP_ variable is then HTTP_HEADERS, which
    // prv_PluginHeaders skips, so nothing is added.
    return prv_Reframe(raw, lPre == 0 ? prv_PluginHeaders(*prv) : "");
}

void prv_Serve(const WpConfig& cfg, const Plugin& plugin, int fd)
{
    prv_SetTimeouts(fd);
    Request req;
    const int iStatus = prv_ReadRequest(fd, &req);
    // Positive statuses get an error answer; -1 (closed, failed or timed out) gets none.
    if (iStatus > 0) prv_SendAll(fd, prv_StatusAnswer(iStatus));
    if (iStatus != 0) return;
    WpRequestVars rv;
    prv_FillVars(cfg, fd, req, &rv);
    prv_SendAll(fd, prv_Answer(cfg, plugin, req, &rv));
    // Ending the write side tells the client the answer is complete before the post-exit runs; the
    // socket itself is closed by the caller.
    shutdown(fd, SHUT_WR);
    int32_t lPost = 0;
    // The post-exit sees the same variables, including any that the pre-exit set.
    if (plugin.pfnPost != nullptr) plugin.pfnPost(&rv, &lPost);
}

bool prv_LoadPlugin(const WpConfig& cfg, Plugin* pp)
{
    if (cfg.pluginPath.empty()) return true;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
    // during a request; RTLD_LOCAL keeps its symbols out of later lookups.
    pp->pvLib = dlopen(cfg.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pp->pvLib == nullptr) {
        WP_Log(cfg, std::string("cannot load the plug-in: ") + dlerror());
        return false;
    }
    pp->pfnInit = reinterpret_cast<InitFn>(dlsym(pp->pvLib, "ztServerInit"));
    pp->pfnPre = reinterpret_cast<ExitFn>(dlsym(pp->pvLib, "ztPreExit"));
    pp->pfnPost = reinterpret_cast<ExitFn>(dlsym(pp->pvLib, "ztPostExit"));
    pp->pfnTerm = reinterpret_cast<ExitFn>(dlsym(pp->pvLib, "ztServerTerm"));
    // The caller turns this failure into worker status 3.
    if (pp->pfnInit == nullptr || pp->pfnPre == nullptr || pp->pfnPost == nullptr || pp->pfnTerm == nullptr) {
        WP_Log(cfg, "the plug-in lacks an entry point");
        return false;
    }
    return true;
}

// Handles both SIGTERM and SIGINT; it only sets the flag.
void prv_OnStop(int) { g_bStop = 1; }

}  // namespace

void WP_Log(const WpConfig& cfg, const std::string& text)
{
    std::string line = "[" + std::to_string(getpid()) + "] ";
    for (char c : text)
        if (c != '\n') line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    line += '\n';
    (void)!write(cfg.iLogFd, line.data(), line.size());
}

int WP_WorkerRun(const WpConfig& cfg, int fdListen)
{
    struct sigaction sa{};
    sa.sa_handler = prv_OnStop; /* no SA_RESTART: a blocked accept returns */
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    Plugin plugin;
    if (!prv_LoadPlugin(cfg, &plugin)) return 3;
    // Outlives the accept loop, so the same variables go to both the process start and the process
    // end calls.
    WpRequestVars rvInit;
    rvInit.pcfg = &cfg;
    rvInit.vars["INIT_STRING"] = cfg.initString;
    if (plugin.pfnInit != nullptr) {
        int32_t lRc = 0, lUnused = 0;
        // Both middle outputs land in the same lUnused; a failed start is only logged, and the
        // worker still serves requests.
        plugin.pfnInit(&rvInit, &lUnused, &lUnused, &lRc);
        if (lRc != 0) WP_Log(cfg, "the plug-in's process start failed; requests go to the default route");
    }
    while (!g_bStop) {
        const int fd = accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, such as one interrupted by SIGTERM, loops back to test the flag.
        if (fd < 0) continue;
        const int iOne = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        prv_Serve(cfg, plugin, fd);
        close(fd);
    }
    // Runs only once the loop has ended on the stop flag.
    if (plugin.pfnTerm != nullptr) {
        int32_t lRc = 0;
        plugin.pfnTerm(&rvInit, &lRc);
    }
    return 0;
}

/* ---- the proxy's calls for the plug-in ---- */

extern "C" {

void HTXTRACT(void* pvHandle, const char* pszName, int32_t* plNameLen, char* pcBuffer, int32_t* plBufferLen,
              int32_t* plReturnCode)
{
    auto* prv = static_cast<WpRequestVars*>(pvHandle);
    // Negative lengths get return code 1 before anything is read.
    if (*plNameLen < 0 || *plBufferLen < 0) {
        *plReturnCode = 1;
        return;
    }
    // The name is taken by its length, not by a terminator.
    auto it = prv->vars.find(std::string(pszName, static_cast<size_t>(*plNameLen)));
    if (it == prv->vars.end()) {
        *plReturnCode = 4;
        return;
    }
    const size_t ulLen = it->second.size();
    // When the buffer is too small nothing is copied and the needed length is reported in
    // *plBufferLen so the plug-in can retry; a copied value carries no terminator.
    if (ulLen > static_cast<size_t>(*plBufferLen)) {
        *plBufferLen = static_cast<int32_t>(ulLen);
        *plReturnCode = HT_BUFFER_TOO_SMALL;
        return;
    }
    std::memcpy(pcBuffer, it->second.data(), ulLen);
    *plBufferLen = static_cast<int32_t>(ulLen);
    *plReturnCode = HT_OK;
}

/* A variable that becomes a header line must not carry a line end or any other control character. */
int32_t htsetvar(void* pvHandle, const char* pszName, const char* pszValue, int32_t*)
{
    // Both strings are checked for control characters and DEL before anything is stored; the name
    // must not be empty, and an existing variable is overwritten.
    for (const char* p : {pszName, pszValue})
        for (; *p != '\0'; p++)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return 1;
    if (*pszName == '\0') return 1;
    static_cast<WpRequestVars*>(pvHandle)->vars[pszName] = pszValue;
    return 0;
}

// The peek code is always 0; the result is 1 when the shared table holds the URL, and 0 also for a
// negative length.
int32_t HTCAPEEK(void*, const char* pcUrl, int32_t* plUrlLen, int32_t* plPeekCode)
{
    *plPeekCode = 0;
    if (*plUrlLen < 0) return 0;
    return WP_CacheHas(std::string(pcUrl, static_cast<size_t>(*plUrlLen))) ? 1 : 0;
}

void HTLOGT(void* pvHandle, const char* pcText, int32_t* plLen, int32_t* plReturnCode)
{
    const auto* prv = static_cast<WpRequestVars*>(pvHandle);
    // A zero or negative length logs nothing, and the return code is 0 in every case.
    if (*plLen > 0) WP_Log(*prv->pcfg, std::string(pcText, static_cast<size_t>(*plLen)));
    *plReturnCode = 0;
}
}
