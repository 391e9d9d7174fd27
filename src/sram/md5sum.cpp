/*
 * Computes MD5 digests as lower-case hex, of bytes already in memory through OpenSSL's EVP
 * interface or of a whole file. md5sum opens the file, rejects a directory, reads the entire
 * content into one buffer and hands it to md5hex, which digests it and turns the digest into hex
 * with toHex.
 */
#include "sram/md5sum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/errors.hpp"
#include "support/oserror.hpp"

namespace selka::sram {

namespace {

// Closes the descriptor on every path out of md5sum.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string md5hex(ByteView data) {
    // The context is freed on every exit, the throw below included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The checks stop at the first failing step; a missing context or any failed step becomes
    // SystemError.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw SystemError("MD5 digest failed");
    return toHex(ByteView(digest, len));
}

std::string md5sum(const std::filesystem::path& filename) {
    // The whole file is read before it is digested.
    Fd f{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) selka::raiseOsError(errno, filename);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) selka::raiseOsError(errno, filename);
    // Opening a directory read-only can succeed, so fstat is what catches it.
    if (S_ISDIR(st.st_mode)) selka::raiseOsError(EISDIR, filename);

    Bytes content;
    // The size only sizes the reservation; reading goes on until read returns 0.
    if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            selka::raiseOsError(errno, filename);
        }
        if (n == 0) break;
        content.insert(content.end(), buf, buf + n);
    }
    return md5hex(content);
}

}  // namespace selka::sram
