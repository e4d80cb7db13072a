/*
 * A stand-in for the executor's command device, for the natives' JUnit
 * tests: it answers every request with one fixed reply and keeps each
 * request's record in DIR/req-N.bin (N from 1), so that a test can read
 * the bytes a native sent.
 *
 *   cmn_standin_device PATH DIR RESULT IRC IERRNO
 *
 * The reply is the record as it came, with iRC and iErrno set, after the
 * result word. Runs until it is ended by a signal.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_offsets.h"

namespace {

void prv_Keep(const std::string& dir, int iNumber, const uint8_t* p, size_t ulLen)
{
    std::string path = dir + "/req-" + std::to_string(iNumber) + ".bin";
    std::string tmp = path + ".tmp";
    FILE* pf = std::fopen(tmp.c_str(), "wb");
    if (pf == nullptr) return;
    std::fwrite(p, 1, ulLen, pf);
    std::fclose(pf);
    std::rename(tmp.c_str(), path.c_str()); /* a reader never sees half a record */
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PATH DIR RESULT IRC IERRNO\n", argv[0]);
        return 2;
    }
    const int32_t iResult = std::atoi(argv[3]), iRC = std::atoi(argv[4]), iErrno = std::atoi(argv[5]);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(argv[1]) >= sizeof(addr.sun_path)) return 1;
    std::strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int iNumber = 0;
    std::vector<uint8_t> buf(DeviceMessageOff::kRecord + kRecordSize);
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ssize_t lGot;
        while ((lGot = recv(c, buf.data(), buf.size(), 0)) >= DeviceMessageOff::kRecord + HeaderOff::kSize) {
            prv_Keep(argv[2], ++iNumber, buf.data() + DeviceMessageOff::kRecord,
                     static_cast<size_t>(lGot) - DeviceMessageOff::kRecord);
            std::memcpy(buf.data() + DeviceMessageOff::kWord, &iResult, 4);
            std::memcpy(buf.data() + DeviceMessageOff::kRecord + HeaderOff::kRc, &iRC, 4);
            std::memcpy(buf.data() + DeviceMessageOff::kRecord + HeaderOff::kErrno, &iErrno, 4);
            if (send(c, buf.data(), static_cast<size_t>(lGot), MSG_NOSIGNAL) < 0) break;
        }
        close(c);
    }
}
