// The real file servers behind the Listener interface.
#include "base/json.h"
#include "keys/keys.h"
#include "server/server.h"
#include "ftpd/driver.h"
#include "sftpd/server.h"
#include "web/web.h"

namespace varuzozor::server {

namespace {

// Any of the servers, held by a pointer, as the set drives it: each has the
// same operations under the same names.
template <typename S>
class ServerListener final : public Listener {
 public:
  explicit ServerListener(std::unique_ptr<S> srv) : srv_(std::move(srv)) {}

  std::string Addr() const override { return srv_->Addr(); }
  bool Disconnect(const std::string& id) override { return srv_->Disconnect(id); }
  base::Status Listen() override { return srv_->Listen(); }
  base::Status Serve() override { return srv_->Serve(); }
  std::vector<session::Info> SessionList() const override { return srv_->SessionList(); }
  int64_t Sessions() const override { return srv_->Sessions(); }
  base::Status Stop() override { return srv_->Stop(); }

 private:
  std::unique_ptr<S> srv_;
};

template <typename S>
std::unique_ptr<Listener> AsListener(std::unique_ptr<S> srv) {
  return std::make_unique<ServerListener<S>>(std::move(srv));
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Build(const BuildArgs& args) {
  const std::string& protocol = args.entry.protocol;
  if (protocol == "sftp") {
    auto key = keys::HostKey(args.data_dir, args.entry.host_key_file);
    if (!key.ok()) return base::Wrap(key.status(), "host key");
    sftpd::Options opts{.Config = args.entry,
                        .Door = args.door,
                        .HostKey = std::move(key).value(),
                        .Guard = args.guard,
                        .Log = args.log,
                        .timings = {}};
    return AsListener(std::make_unique<sftpd::Server>(std::move(opts)));
  }
  if (protocol == "ftp" || protocol == "ftps") {
    ftpd::Options opts{.Config = args.entry,
                       .Door = args.door,
                       .TLS = std::nullopt,
                       .Guard = args.guard,
                       .Log = args.log};
    if (protocol == "ftps") {
      auto cert = keys::Certificate(args.data_dir, args.entry.cert_file, args.entry.key_file);
      if (!cert.ok()) return base::Wrap(cert.status(), "certificate");
      auto ctx = ftpd::engine::NewServerTLSContext(cert->cert_pem, cert->key_pem);
      if (!ctx.ok()) return base::Wrap(ctx.status(), "certificate");
      opts.TLS = *ctx;
    }
    auto srv = ftpd::Server::New(std::move(opts));
    if (!srv.ok()) return srv.status();
    return AsListener(std::move(*srv));
  }
  if (protocol == "web") {
    auto srv = web::Server::New(web::Options{.Config = args.entry,
                                             .Door = args.door,
                                             .Guard = args.guard,
                                             .Log = args.log,
                                             .DataDir = args.data_dir,
                                             .SetPassword = args.set_password});
    if (!srv.ok()) return srv.status();
    return AsListener(std::move(*srv));
  }
  return base::Error("unknown protocol " + base::Quote(protocol));
}

}  // namespace varuzozor::server
