/*
 * Writes, opens and reads the sealed practice file, and keeps the device settings around it.
 * Writing streams the snapshot export through PieceWriter, which fills one buffer, seals it and
 * passes it on. Opening checks the header, recovers the file's key and opens the last piece; later
 * reads go through load_piece, which holds one opened piece at a time. Both directions share the
 * helpers for nonce and bound data, so a change there makes existing files unreadable. The
 * functions at the end store JSON records: the pending join of the joining device and the host's
 * requests for files.
 */
#include "replication/join_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "database/device_settings.hpp"
#include "replication/admission.hpp"
#include "replication/catch_up.hpp"
#include "replication/snapshot_export.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

namespace {

constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The distance between the starts of two pieces in the file: 1048576 plaintext bytes plus the
// 16-byte tag, 1048592.
constexpr std::size_t kSealedPiece = kJoinFilePieceBytes + kTag;
constexpr std::string_view kFileRoutePrefix = "lan_file_route:";

using Nonce = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;

// The 16 prefix bytes are followed by the index as eight bytes, most significant first, filling
// the 24-byte nonce. Index 258, for example, ends it in the bytes 1 and 2. As each index gives
// another nonce, one key can seal all pieces of a file.
Nonce piece_nonce(const std::array<std::uint8_t, 16>& prefix, std::uint64_t index) {
  Nonce n{};
  std::memcpy(n.data(), prefix.data(), prefix.size());
  for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return n;
}

// What a piece is bound to: the header as written, its index and whether it ends the file.
std::array<std::uint8_t, 41> piece_binding(const std::string& header_digest, std::uint64_t index, bool last) {
  // Bytes 0 to 31 hold the digest, 32 to 39 the index, most significant byte first, and 40 the
  // last-piece flag. The copy takes 32 bytes unconditionally, so the digest must be the raw one
  // from digest_of, already computed.
  std::array<std::uint8_t, 41> ad{};
  std::memcpy(ad.data(), header_digest.data(), 32);
  for (int i = 0; i < 8; ++i) ad[32 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  ad[40] = last ? 1 : 0;
  return ad;
}

// Returns the 32 raw bytes of the SHA-256, not hex text; they may include zero bytes.
std::string digest_of(std::string_view text) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Buffers the document a piece at a time and writes each piece sealed; the header goes first, once
// the position is known.
class PieceWriter {
 public:
  PieceWriter(const ByteWriter& out, const crypto::Key32& key, const std::array<std::uint8_t, 16>& prefix,
              const std::function<void(std::uint64_t)>& progress)
      : out_(out), key_(key), prefix_(prefix), progress_(progress) {
    // Room for a full piece from the start, so that filling the buffer does not move plaintext to
    // a new allocation.
    plain_.reserve(kJoinFilePieceBytes);
  }

  // Must run once before put or finish: every piece is bound to the digest taken here. The digest
  // covers the line with its newline, exactly as the opener hashes it.
  Status start(const std::string& header_line) {
    header_digest_ = digest_of(header_line);
    RETURN_IF_ERROR(out_(kJoinFileMagic));
    return out_(header_line);
  }

  Status put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kJoinFilePieceBytes - plain_.size());
      plain_.insert(plain_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes.remove_prefix(take);
      document_ += take;
      // A piece is sealed the moment it is full, so a successful put leaves less than a full piece
      // behind for finish. A document of 2.5 MiB becomes two full pieces and one of half a MiB;
      // one of exactly 2 MiB becomes two full pieces and an empty one that is just its 16-byte
      // tag.
      if (plain_.size() == kJoinFilePieceBytes) RETURN_IF_ERROR(seal(false));
    }
    return ok();
  }

  // The last piece is always shorter than a full one, empty when the document filled the pieces.
  Status finish() { return seal(true); }

 private:
  Status seal(bool last) {
    sealed_.resize(plain_.size() + kTag);
    const Nonce nonce = piece_nonce(prefix_, index_);
    const auto ad = piece_binding(header_digest_, index_, last);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed_.data(), &n, plain_.data(), plain_.size(), ad.data(), ad.size(),
                                               nullptr, nonce.data(), key_.data());
    // Wiped while the size still spans the plaintext; after clear() there would be no length left
    // to wipe.
    sodium_memzero(plain_.data(), plain_.size());
    plain_.clear();
    // Moves on before the write, so this writer does not use a nonce twice even when the write
    // fails.
    ++index_;
    RETURN_IF_ERROR(out_(std::string_view(reinterpret_cast<const char*>(sealed_.data()), n)));
    // Counts plaintext bytes of the document, without tags, magic or header.
    if (progress_) progress_(document_);
    return ok();
  }

  // These four are references, so the caller's objects must outlive the writer; in write_join_file
  // they are locals or parameters that do.
  const ByteWriter& out_;
  const crypto::Key32& key_;
  const std::array<std::uint8_t, 16>& prefix_;
  const std::function<void(std::uint64_t)>& progress_;
  std::string header_digest_;
  crypto::SecretBytes plain_;
  std::vector<std::uint8_t> sealed_;
  std::uint64_t index_ = 0;
  std::uint64_t document_ = 0;
};

// Fills `out` unless the file ends first, so a short count means end of file and is not an error
// here; load_piece compares the count itself. An interrupted read is repeated and a partial one
// continued.
Result<std::size_t> pread_all(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)), ErrorKind::Io);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<MadeJoinFile> write_join_file(const db::PoolHandle& pool, const Clock& clock, std::string_view host_device_id,
                                     std::string_view organization_id, const JoinFileTarget& target,
                                     const std::filesystem::path& path,
                                     const std::function<void(std::uint64_t)>& progress) {
  // Checked before any file is created, since without a valid public key the file's key could not
  // be sealed to the device.
  auto recipient = decode_optional_key32_b64(target.recipient_pubkey_b64);
  if (!recipient) return fail(std::string("The new device's key is not a valid key; it must connect again."));
  crypto::Key32 key = crypto::generate_random_key();
  auto sealed_key = crypto::seal_for_public_key(recipient->view(), key.view());
  if (!sealed_key) return fail(std::string("Failed to seal the practice file's key for the new device"));

  MadeJoinFile made;
  made.header.org_hash = target.org_hash;
  made.header.for_device = target.device_id;
  made.header.recipient_pubkey_b64 = target.recipient_pubkey_b64;
  made.header.host_device = std::string(host_device_id);
  made.header.created_at = utc_timestamp_now(clock);
  made.header.sealed_key_b64 = crypto::envelope_to_carrier(*sealed_key);
  // Drawn once for each file and stored in the header, because the opener needs it to rebuild
  // every piece's nonce.
  std::array<std::uint8_t, 16> prefix{};
  randombytes_buf(prefix.data(), prefix.size());
  made.header.nonce_b64 = base64_encode(std::span<const std::uint8_t>(prefix.data(), prefix.size()));

  std::uint64_t written = 0;
  auto status = write_file_atomically_from(
      path,
      [&](const ByteWriter& raw) -> Status {
        // Counts everything that reaches the file, magic, header and tags included; this becomes
        // size_bytes, which is larger than the document.
        const ByteWriter counted = [&](std::string_view bytes) -> Status {
          written += bytes.size();
          return raw(bytes);
        };
        PieceWriter pieces(counted, key, prefix, progress);
        bool started = false;
        // The position is read in the export's own read, before the first row is handed on.
        const auto position = [&](db::Connection& db) -> Status {
          auto head = read_changelog_head(db);
          if (!head) return fail(head.error());
          auto at = changelog_id_at(db, *head);
          if (!at) return fail(at.error());
          made.header.position = *head;
          // Stays empty when no change-log id is found at the head.
          made.header.position_change_id = at->value_or(std::string());
          auto text = write_record(made.header);
          if (!text) return fail("Failed to write the practice file's header: " + text.error());
          started = true;
          // The newline ends the header for the opener, which stops at the first one after the
          // magic, so the JSON itself must stay on one line.
          return pieces.start(*text + "\n");
        };
        auto exported = write_snapshot(
            pool, clock, host_device_id, organization_id,
            [&](std::string_view bytes) -> Status {
              // Bytes handed on before the position callback ran would be sealed without a header
              // digest to bind them to, so the export is stopped instead.
              if (!started) return fail(std::string("the document began before its position was read"));
              return pieces.put(bytes);
            },
            std::numeric_limits<std::size_t>::max(), position);
        if (!exported) return fail(exported.error());
        made.metadata = std::move(*exported);
        // Must follow a complete export: it seals the one piece flagged as last, without which the
        // file does not open.
        return pieces.finish();
      },
      0600);
  if (!status) return fail(status.error());
  made.size_bytes = written;
  return made;
}

// The friend through which a JoinFileSource is built, as its constructor is private. The source
// owns the descriptor from the moment it is opened, so each early return below closes it through
// the destructor.
struct JoinFileOpener {
  static Result<OpenedJoinFile> open(const std::filesystem::path& path, std::string_view device_id,
                                     std::string_view org_hash, const crypto::Key32& joining_secret,
                                     const std::function<void(std::uint64_t)>& progress) {
    std::unique_ptr<JoinFileSource> source(new JoinFileSource());
    source->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd_ < 0) return fail(std::string(std::strerror(errno)), ErrorKind::Io);
    struct stat st {};
    if (::fstat(source->fd_, &st) != 0) return fail(std::string(std::strerror(errno)), ErrorKind::Io);
    // The piece arithmetic below rests on st_size, which gives the content's length for a regular
    // file.
    if (!S_ISREG(st.st_mode)) return fail(std::string(kJoinFileNotOne), ErrorKind::Invalid);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // The magic and the header line, read within their bound.
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(size, kJoinFileMagic.size() + kMaxJoinFileHeaderBytes));
    ASSIGN_OR_RETURN(auto got, pread_all(source->fd_, 0, head));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), got);
    if (!text.starts_with(kJoinFileMagic)) return fail(std::string(kJoinFileNotOne), ErrorKind::Invalid);
    // The search starts after the magic, which has a newline of its own. Finding none also covers
    // a header longer than its bound.
    const auto end = text.find('\n', kJoinFileMagic.size());
    if (end == std::string_view::npos) return fail(std::string(kJoinFileNotOne), ErrorKind::Invalid);
    // Keeps the newline, as the digest and data_start_ both include it; only the JSON reader gets
    // the line without it.
    const std::string header_line(text.substr(kJoinFileMagic.size(), end + 1 - kJoinFileMagic.size()));
    auto header = read_record<JoinFileHeader>(std::string_view(header_line).substr(0, header_line.size() - 1));
    if (!header) return fail(std::string(kJoinFileNotOne), ErrorKind::Invalid);

    // Whose it is, before any piece is opened.
    if (header->for_device != device_id || header->recipient_pubkey_b64 != crypto::x25519_public_key_b64(joining_secret.view()))
      return fail(std::string(kJoinFileForAnotherDevice), ErrorKind::NotForThisDevice);
    if (header->org_hash != org_hash) return fail(std::string(kJoinFileOtherPractice), ErrorKind::NotForThisDevice);
    auto envelope = crypto::envelope_from_carrier(header->sealed_key_b64);
    if (!envelope) return fail(std::string(kJoinFileDamaged), ErrorKind::Corrupt);
    auto key = crypto::open_sealed_envelope(joining_secret.view(), *envelope);
    // The header can name this device and key and still carry an envelope sealed to another one;
    // that shows only here.
    if (!key || key->size() != 32) return fail(std::string(kJoinFileForAnotherDevice), ErrorKind::NotForThisDevice);
    source->key_ = crypto::Key32::from(*key);
    auto nonce = base64_decode(header->nonce_b64);
    if (!nonce || nonce->size() != 16) return fail(std::string(kJoinFileDamaged), ErrorKind::Corrupt);
    std::memcpy(source->nonce_.data(), nonce->data(), 16);

    source->header_digest_ = digest_of(header_line);
    source->data_start_ = kJoinFileMagic.size() + header_line.size();
    // Cannot wrap: the header line was found within the first `size` bytes.
    const std::uint64_t data = size - source->data_start_;
    // For a document of 2.5 MiB the data is 2 * 1048592 + 524304 = 2621488 bytes. The division
    // gives 2, so there are 3 pieces, the last with 524304 sealed bytes, and the document size
    // comes to 2 * 1048576 + 524288 = 2621440. Adding one is right even after full pieces only,
    // because an empty last piece still has its tag.
    source->pieces_ = data / kSealedPiece + 1;
    source->last_piece_bytes_ = data % kSealedPiece;
    // A remainder under 16 bytes cannot hold even the tag of an empty piece.
    if (source->last_piece_bytes_ < kTag) return fail(std::string(kJoinFileDamaged), ErrorKind::Corrupt);
    source->document_size_ = (source->pieces_ - 1) * kJoinFilePieceBytes + (source->last_piece_bytes_ - kTag);
    // The last piece opens now: a file cut short or grown fails here, before anything is read.
    RETURN_IF_ERROR(source->load_piece(source->pieces_ - 1));
    // Set after the last piece was opened, so that this check is not reported as progress at the
    // document's end. Key, nonce, digest and sizes, by contrast, had to be in place before it.
    source->progress_ = progress;
    return OpenedJoinFile{std::move(*header), std::move(source)};
  }
};

JoinFileSource::~JoinFileSource() {
  // The descriptor is still -1 when opening the path failed.
  if (fd_ >= 0) ::close(fd_);
}

// Makes piece_ hold the plaintext of piece `index`, which must be below pieces_. Asking again for
// the piece already held costs no read, so small sequential reads decrypt each piece once.
Status JoinFileSource::load_piece(std::uint64_t index) {
  if (index == piece_index_) return ok();
  const bool last = index + 1 == pieces_;
  const std::uint64_t sealed_size = last ? last_piece_bytes_ : kSealedPiece;
  std::vector<std::uint8_t> sealed(sealed_size);
  ASSIGN_OR_RETURN(auto got, pread_all(fd_, data_start_ + index * kSealedPiece, sealed));
  // Up to here piece_ and piece_index_ are untouched, so after a failed or short read the piece
  // held before stays usable.
  if (got != sealed_size) return fail(std::string(kJoinFileDamaged), ErrorKind::Corrupt);
  piece_.resize(sealed_size - kTag);
  const Nonce nonce = piece_nonce(nonce_, index);
  const auto ad = piece_binding(header_digest_, index, last);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(piece_.data(), &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                 ad.size(), nonce.data(), key_.data()) != 0) {
    // The buffer was resized and handed to the decryption, so it no longer holds the former piece.
    // UINT64_MAX marks it as holding none, and the next call reads from the file again.
    piece_index_ = UINT64_MAX;
    return fail(std::string(kJoinFileDamaged), ErrorKind::Corrupt);
  }
  piece_index_ = index;
  // Reports where the opened piece ends in the document: a full piece 1 gives 2 MiB. Reading
  // backwards makes the value fall.
  if (progress_) progress_(index * kJoinFilePieceBytes + n);
  return ok();
}

// Returns fewer bytes than asked only at the document's end, and 0 from there on. A read may cross
// pieces: 10 bytes at offset 1048570 take 6 from the end of piece 0 and 4 from the start of piece
// 1. If a later piece fails, the error is returned and the bytes already copied are not counted.
Result<std::size_t> JoinFileSource::read_at(std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size() && offset + done < document_size_) {
    const std::uint64_t at = offset + done;
    RETURN_IF_ERROR(load_piece(at / kJoinFilePieceBytes));
    const std::size_t within = static_cast<std::size_t>(at % kJoinFilePieceBytes);
    const std::size_t take = std::min(out.size() - done, piece_.size() - within);
    std::memcpy(out.data() + done, piece_.data() + within, take);
    done += take;
  }
  return done;
}

Result<OpenedJoinFile> open_join_file(const std::filesystem::path& path, std::string_view device_id,
                                      std::string_view org_hash, const crypto::Key32& joining_secret,
                                      const std::function<void(std::uint64_t)>& progress) {
  return JoinFileOpener::open(path, device_id, org_hash, joining_secret, progress);
}

Status note_pending_file_join(const db::PoolHandle& pool, const Clock& clock, const PendingFileJoin& pending) {
  ASSIGN_OR_RETURN(auto text, write_record(pending));
  return db::device_settings::set_device_setting(pool, clock, kPendingFileJoinSetting, text);
}

// A failed read, an absent setting and a record that does not parse all come back as nullopt.
std::optional<PendingFileJoin> pending_file_join(const db::PoolHandle& pool) {
  auto value = db::device_settings::get_device_setting(pool, kPendingFileJoinSetting);
  if (!value || !*value) return std::nullopt;
  auto pending = read_record<PendingFileJoin>(**value);
  if (!pending) return std::nullopt;
  return *pending;
}

Status forget_pending_file_join(const db::PoolHandle& pool) {
  return db::device_settings::remove_setting(pool, kPendingFileJoinSetting);
}

std::string file_route_setting_key(std::string_view device_id) {
  return std::string(kFileRoutePrefix) + std::string(device_id);
}

Status note_file_route_request(const db::PoolHandle& pool, const Clock& clock, const FileRouteRequest& request) {
  ASSIGN_OR_RETURN(auto text, write_record(request));
  return db::device_settings::set_device_setting(pool, clock, file_route_setting_key(request.device_id), text);
}

std::optional<FileRouteRequest> file_route_request(const db::PoolHandle& pool, std::string_view device_id) {
  auto value = db::device_settings::get_device_setting(pool, file_route_setting_key(device_id));
  if (!value || !*value) return std::nullopt;
  auto request = read_record<FileRouteRequest>(**value);
  // The id inside the record must match the one in the key; a record naming another device counts
  // as absent.
  if (!request || request->device_id != device_id) return std::nullopt;
  return *request;
}

// Returns at most 64 requests, ordered by key and so by device id.
Result<std::vector<FileRouteRequest>> file_route_requests(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to list the devices waiting for a practice file: " + conn.error());
  // A key range over the settings' key: the prefix, up to the next character after its ':'.
  auto st = (*conn)->prepare(
      "SELECT value FROM settings WHERE key >= ? AND key < ? AND COALESCE(is_deleted, 0) = 0 ORDER BY key LIMIT 64");
  if (!st) return fail("Failed to list the devices waiting for a practice file: " + st.error());
  std::string upper(kFileRoutePrefix);
  // Turns the final ':' into ';', the next character, so the half-open range holds exactly the
  // keys that begin with the prefix.
  upper.back() = static_cast<char>(upper.back() + 1);
  st->bind_all(std::string(kFileRoutePrefix), upper);
  std::vector<FileRouteRequest> out;
  for (;;) {
    auto row = st->step();
    // An error partway through drops the rows gathered so far, so a caller does not take a partial
    // list for the whole.
    if (!row) return fail("Failed to list the devices waiting for a practice file: " + row.error());
    if (!*row) break;
    // A record that does not parse is left out, so that one bad setting does not hide the other
    // devices; it still counts towards the 64.
    if (auto request = read_record<FileRouteRequest>(st->text(0))) out.push_back(std::move(*request));
  }
  return out;
}

Status forget_file_route_request(const db::PoolHandle& pool, std::string_view device_id) {
  return db::device_settings::remove_setting(pool, file_route_setting_key(device_id));
}

}  // namespace kalvoro::local_sync
