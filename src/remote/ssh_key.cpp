#include "remote/ssh_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/atomic_file.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "remote/libssh_util.h"

namespace qv::remote {
namespace {

constexpr std::string_view kKeyComment = "quelvane-webui";
constexpr std::string_view kOpenSSHHeader = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHFooter = "-----END OPENSSH PRIVATE KEY-----";

// Two requests of this process that find no key must not both generate one.
std::mutex generationMutex;

// Never prompts: a passphrase-protected key simply fails to load.
int refusePassphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

// The OpenSSH private key text for the key, wrapped at 70 columns as ssh-keygen writes it.
Result<std::string> openSSHPrivateKey(ssh_key key) {
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &exported) != SSH_OK ||
      exported == nullptr) {
    return fail("libssh could not encode the key");
  }
  std::string text(exported);
  ::explicit_bzero(exported, text.size());
  ssh_string_free_char(exported);

  std::string_view view = trimSpace(text);
  if (!view.starts_with(kOpenSSHHeader) || !view.ends_with(kOpenSSHFooter)) {
    ::explicit_bzero(text.data(), text.size());
    return fail("libssh did not produce the OpenSSH private key format");
  }
  std::string body;
  for (char c : view.substr(kOpenSSHHeader.size(),
                            view.size() - kOpenSSHHeader.size() - kOpenSSHFooter.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  ::explicit_bzero(text.data(), text.size());

  std::string pem(kOpenSSHHeader);
  pem.push_back('\n');
  for (std::size_t i = 0; i < body.size(); i += 70) {
    pem.append(body, i, 70);
    pem.push_back('\n');
  }
  pem.append(kOpenSSHFooter);
  pem.push_back('\n');
  ::explicit_bzero(body.data(), body.size());
  return pem;
}

// Writes a new file that appears complete or not at all, and never replaces an existing one:
// a temporary file in the same directory, hard-linked to the final name.
Status writeNewSecretFile(const std::string& path, const std::string& bytes) {
  std::size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  std::string temp = dir + "/.id_ed25519-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errnoError("create temporary file in " + dir, errno));
  Status status = {};
  if (::fchmod(fd, 0600) != 0) status = fail(errnoError("chmod " + temp, errno));
  std::string_view rest = bytes;
  while (status && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(errnoError("write " + temp, errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (status && ::fsync(fd) != 0) status = fail(errnoError("sync " + temp, errno));
  if (::close(fd) != 0 && status) status = fail(errnoError("close " + temp, errno));
  if (status && ::link(temp.c_str(), path.c_str()) != 0) {
    status = fail(errnoError("link " + path, errno));
  }
  ::unlink(temp.c_str());
  return status;
}

Result<std::string> derivePublicKey(const std::string& privatePath) {
  ssh_key privateKey = nullptr;
  if (ssh_pki_import_privkey_file(privatePath.c_str(), nullptr, refusePassphrase, nullptr,
                                  &privateKey) != SSH_OK) {
    return fail(fmt::format(
        "failed to read private key {} (no public key file beside it, and the key could not be "
        "loaded without a passphrase)",
        privatePath));
  }
  KeyPtr priv(privateKey);
  ssh_key publicKey = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv.get(), &publicKey) != SSH_OK) {
    return fail(fmt::format("failed to derive the public key from {}", privatePath));
  }
  KeyPtr pub(publicKey);
  auto line = authorizedKeyLine(pub.get());
  if (!line) return fail(Error::wrap("failed to convert to SSH public key", line.error()));
  return line;
}

Result<std::string> generateKeyPair(const std::string& sshDir, const std::string& privatePath) {
  logLine(
      fmt::format("[SSH] No SSH key found in {}, generating a new Ed25519 key pair...", sshDir));
  ssh_key generated = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &generated) != SSH_OK) {
    return fail(
        Error::wrap("failed to generate Ed25519 key", Error("libssh could not generate the key")));
  }
  KeyPtr key(generated);

  auto pem = openSSHPrivateKey(key.get());
  if (!pem) return fail(Error::wrap("failed to marshal private key", pem.error()));
  auto written = writeNewSecretFile(privatePath, *pem);
  ::explicit_bzero(pem->data(), pem->size());
  if (!written) {
    return fail(Error::wrap(fmt::format("failed to write private key to {}", privatePath),
                            written.error()));
  }

  auto line = authorizedKeyLine(key.get());
  if (!line) return fail(Error::wrap("failed to convert to SSH public key", line.error()));
  std::string withComment = fmt::format("{} {}", trimSpace(*line), kKeyComment);
  std::string publicPath = privatePath + ".pub";
  if (auto ok = writeFileAtomic(publicPath, withComment + "\n", 0644); !ok) {
    return fail(
        Error::wrap(fmt::format("failed to write public key to {}", publicPath), ok.error()));
  }
  logLine(fmt::format("[SSH] Generated new Ed25519 SSH key at {}", privatePath));
  return withComment;
}

}  // namespace

Result<std::string> localSSHDirectory() {
  std::string home = userHomeDir();
  if (home.empty()) {
    return fail(
        Error::wrap("could not determine user home directory", Error("$HOME is not defined")));
  }
  std::string dir = home + "/.ssh";
  if (auto ok = makeDirectories(dir, 0700); !ok) {
    return fail(Error::wrap("could not create ~/.ssh directory", ok.error()));
  }
  return dir;
}

Result<std::string> getOrGenerateLocalSSHKey() {
  auto dir = localSSHDirectory();
  if (!dir) return fail(dir.error());

  auto findPublicKey = [&]() -> std::string {
    for (const char* name : {"id_ed25519.pub", "id_rsa.pub", "id_ecdsa.pub"}) {
      auto content = readFile(*dir + "/" + name);
      if (!content) continue;
      auto line = trimSpace(*content);
      if (!line.empty()) return std::string(line);
    }
    return {};
  };
  if (auto line = findPublicKey(); !line.empty()) return line;

  std::lock_guard lock(generationMutex);
  // Another request may have written the pair while this one waited.
  if (auto line = findPublicKey(); !line.empty()) return line;
  std::string privatePath = *dir + "/id_ed25519";
  struct stat st {};
  if (::lstat(privatePath.c_str(), &st) == 0) return derivePublicKey(privatePath);
  return generateKeyPair(*dir, privatePath);
}

}  // namespace qv::remote
