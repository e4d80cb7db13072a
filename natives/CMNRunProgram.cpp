/*
 * Starts a program with fork and execv and waits for its status, and checks interface-name texts
 * by length and characters; the two share no state.
 */
#include "CMNRunProgram.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

int CMN_RunProgram(const char* const apszArgs[])
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(apszArgs[0], const_cast<char* const*>(apszArgs));
        // A failed execv ends the child with 127, which the parent reports like any exit status,
        // not as -1.
        _exit(127);
    }
    int iStatus = 0;
    // A signal interrupting waitpid restarts the wait.
    while (waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    if (WIFSIGNALED(iStatus)) return 128 + WTERMSIG(iStatus);
    return -1;
}

bool CMN_IsInterfaceName(const char* pszName)
{
    size_t ulLength = std::strlen(pszName);
    if (ulLength == 0 || ulLength > 15) return false;
    for (size_t i = 0; i < ulLength; i++) {
        unsigned char c = static_cast<unsigned char>(pszName[i]);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
    }
    return true;
}
