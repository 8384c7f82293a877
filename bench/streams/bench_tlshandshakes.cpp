// Full TLS 1.2 pre-shared-key handshakes, one after the other, from OpenSSL's own client code:
//   bench-tlshandshakes PORT KEYHEX COUNT [CIPHERS]
// Each handshake is a new TCP connection to 127.0.0.1:PORT with no session to resume; the
// connection is shut down as soon as the handshake is over. Run it against `openssl s_server
// -nocert -psk KEYHEX` and against the stream server in TLS mode (load.sh does both) to compare
// the handshake rates of the two servers with the same client.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> key;

unsigned int clientKey(SSL *, const char *, char *identity, unsigned int maxIdentity,
                       unsigned char *psk, unsigned int maxPsk)
{
    static const char name[] = "TlsPskClientXmlStream";
    if (sizeof name > maxIdentity || key.size() > maxPsk)
        return 0;
    std::memcpy(identity, name, sizeof name);
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

bool fromHex(const char *text, std::vector<unsigned char> &bytes)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length % 2 != 0)
        return false;
    for (size_t i = 0; i < length; i += 2) {
        unsigned int byte = 0;
        if (std::sscanf(text + i, "%2x", &byte) != 1)
            return false;
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    return true;
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || !fromHex(argv[2], key)) {
        std::fprintf(stderr, "usage: bench-tlshandshakes PORT KEYHEX COUNT [CIPHERS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[3]);
    const char *ciphers = argc > 4 ? argv[4] : "ECDHE-PSK-CHACHA20-POLY1305";
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    if (SSL_CTX_set_cipher_list(context, ciphers) != 1) {
        std::fprintf(stderr, "no such cipher suites: %s\n", ciphers);
        return 2;
    }
    SSL_CTX_set_psk_client_callback(context, clientKey);
    std::string cipher;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) {
            std::perror("connect");
            return 1;
        }
        SSL *tls = SSL_new(context);
        SSL_set_fd(tls, fd);
        if (SSL_connect(tls) != 1) {
            std::fprintf(stderr, "handshake %d failed\n", i);
            ERR_print_errors_fp(stderr);
            return 1;
        }
        if (cipher.empty())
            cipher = SSL_get_cipher_name(tls);
        SSL_shutdown(tls);
        SSL_free(tls);
        ::close(fd);
    }
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d handshakes (%s) in %.0f ms: %.0f/s\n", count, cipher.c_str(), seconds * 1000,
                count / seconds);
    SSL_CTX_free(context);
    return 0;
}
