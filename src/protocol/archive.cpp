// ZIP archives delivered by the bank (camt statements, payment status
// reports), read from memory with libzip under size limits.
#include <zip.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "ebics/transaction.hpp"

namespace ebics::protocol {

namespace {

// Code page 437, bytes 0x80..0xFF (the lower half is ASCII).
constexpr char32_t kCp437High[128] = {
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
    0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
    0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
    0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
    0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
    0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
};

// Handles code points below 0x10000 only, which covers the code page table: 0xE9 becomes C3 A9,
// and 0x2592 becomes E2 96 92.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    // Byte 0x82 reads entry 2 of the table, 0xE9. The result can grow to three times the input, so
    // the reserve above is only a starting size.
    put_utf8(out, c < 0x80 ? char32_t(c) : kCp437High[c - 0x80]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 9 marks a byte that cannot
    // start a character.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes. The length test keeps the
    // loop below within s: a sequence cut off by the end is refused.
    if (n == 9 || (n == 1 && c < 0xC2) || i + n >= s.size() + (n ? 0 : 1)) return false;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range; E0 80 80 would be 0
    // and ED A0 80 would be 0xD800.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

struct ArchiveFree {
  // Discarding frees the archive without trying to write anything back, as zip_close might.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct FileFree {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

[[noreturn]] void bad_zip(const std::string& what) { throw BadZipFile(what); }

std::string member_name(zip_t* za, zip_uint64_t i) {
  const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  const char* strict = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
  if (!raw || !strict) bad_zip("unreadable member name in the archive");
  std::string name;
  // libzip converts a name without the UTF-8 flag from code page 437 (its
  // own table); the host's zipfile does the same with Python's table.
  if (std::string_view(raw) == std::string_view(strict)) {
    // Equal bytes mean that libzip had nothing to convert: the name is plain ASCII or flagged as
    // UTF-8. The flag is only a claim, so a name beyond ASCII is checked.
    name = raw;
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii && !valid_utf8(name)) throw ValueError("member name is not valid UTF-8");
  } else {
    name = cp437_to_utf8(raw);
  }
  // zip_get_name stops at a NUL already, as the host's name does.
  return name;
}

}  // namespace

// Returns the members in directory order, or throws and returns none of them. The bytes behind
// archive must stay in place during the call, since libzip reads from them without a copy.
ArchiveMembers read_zip(std::string_view archive, const ArchiveLimits& limits) {
  // Shorter than an end-of-directory record: libzip would see an empty
  // archive, the host's zipfile no archive at all.
  if (archive.size() < 22) bad_zip("File is not a zip file");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    throw RuntimeError("cannot read the archive from memory");
  }
  std::unique_ptr<zip_t, ArchiveFree> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    // A successful open hands src over to the archive, which frees it later. After a failed open
    // it still belongs to this function.
    zip_source_free(src);
    zip_error_fini(&err);
    bad_zip("File is not a zip file");
  }
  zip_error_fini(&err);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) bad_zip("File is not a zip file");
  if (size_t(count) > limits.max_members)
    throw ValueError("the archive has " + std::to_string(count) + " members, more than the limit of " +
                     std::to_string(limits.max_members));

  ArchiveMembers out;
  out.reserve(size_t(count));
  size_t total = 0;
  std::unordered_set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Duplicates are judged by the converted name, so a code page 437 name with byte 0x82 collides
    // with a UTF-8 name holding C3 A9.
    std::string name = member_name(za.get(), zip_uint64_t(i));
    // The members are handed out by name: a second one of a name would
    // replace the first, and a statement would be lost without a word.
    if (!names.insert(name).second) throw ValueError("the archive holds two members named " + name);
    zip_stat_t st;
    zip_stat_init(&st);
    // Without the ZIP_STAT_SIZE bit the size field was not filled in, and the limits below would
    // test a meaningless value.
    if (zip_stat_index(za.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      bad_zip("cannot read the directory entry of " + name);
    // The declared size decides before anything is inflated; the reading
    // below holds the member to it.
    if (st.size > limits.max_member_size)
      throw ValueError("archive member " + name + " is larger than the limit of " +
                       std::to_string(limits.max_member_size) + " bytes");
    // total never exceeds the limit, so the subtraction cannot wrap as a sum might. With a limit
    // of 100 and 70 used, a member of 31 bytes is refused.
    if (st.size > limits.max_total_size - total)
      throw ValueError("the archive's members are larger than the limit of " +
                       std::to_string(limits.max_total_size) + " bytes");
    // Declared after za, so the member is closed before its archive is discarded, on a throw as
    // well.
    std::unique_ptr<zip_file_t, FileFree> f(zip_fopen_index(za.get(), zip_uint64_t(i), 0));
    if (!f) {
      int code = zip_error_code_zip(zip_get_error(za.get()));
      if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD)
        throw RuntimeError("File '" + name + "' is encrypted, password required for extraction");
      bad_zip(std::string("cannot open archive member ") + name + ": " + zip_strerror(za.get()));
    }
    std::string data(size_t(st.size), '\0');
    size_t got = 0;
    // One read may deliver less than asked for, so reading goes on until the declared size is
    // reached or the data ends.
    while (got < data.size()) {
      zip_int64_t n = zip_fread(f.get(), data.data() + got, data.size() - got);
      if (n < 0) bad_zip("Bad member " + name + ": " + zip_file_strerror(f.get()));
      if (n == 0) break;
      got += size_t(n);
    }
    char extra;
    // The extra read must report the end of the data. It catches a member longer than declared,
    // and also lets libzip finish its checksum test, whose failure returns a negative number. An
    // empty member skips the loop but still passes through here.
    if (got != data.size() || zip_fread(f.get(), &extra, 1) != 0)
      bad_zip("Bad member " + name + ": its size differs from the directory's");
    // Counted before the move below, which leaves data without its size.
    total += data.size();
    out.emplace_back(std::move(name), std::move(data));
  }
  return out;
}

}  // namespace ebics::protocol
