// Exceptions of the core. The binding maps each class to the Python exception
// of the same meaning and keeps the message word for word.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ebics {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message), message_(message) {}
  explicit Error(const char* message) : Error(std::string(message)) {}
  // The whole message; what() ends at its first NUL byte.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

class ValueError : public Error {
 public:
  using Error::Error;
};
class TypeError : public Error {
 public:
  using Error::Error;
};
class KeyError : public Error {
 public:
  using Error::Error;
};
class AttributeError : public Error {
 public:
  using Error::Error;
};
class RuntimeError : public Error {
 public:
  using Error::Error;
};
class NotImplementedError : public Error {
 public:
  using Error::Error;
};
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};
class OverflowError : public Error {
 public:
  using Error::Error;
};

// An operating-system failure; maps to OSError with errno and file name, so
// that Python sees FileExistsError, PermissionError and so on.
class OSError : public Error {
 public:
  OSError(int err, std::string filename);
  OSError(int err, std::string message, std::string filename);
  int err() const noexcept { return err_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  int err_;
  std::string filename_;
};

// A malformed XML document. Maps to a SyntaxError subclass.
class XMLSyntaxError : public Error {
 public:
  XMLSyntaxError(std::string message, int line = 0, int column = 0)
      : Error(std::move(message)), line_(line), column_(column) {}
  int line() const noexcept { return line_; }
  int column() const noexcept { return column_; }

 private:
  int line_;
  int column_;
};

// Errors of the package's own classes. The Python frames register the
// classes; the binding raises them with these arguments.
class EbicsTechnicalError : public Error {
 public:
  EbicsTechnicalError(int64_t code, std::string message) : Error(std::move(message)), code_(code) {}
  int64_t code() const noexcept { return code_; }

 private:
  int64_t code_;
};
class EbicsFunctionalError : public Error {
 public:
  EbicsFunctionalError(int64_t code, std::string message) : Error(std::move(message)), code_(code) {}
  int64_t code() const noexcept { return code_; }

 private:
  int64_t code_;
};
class EbicsVerificationError : public Error {
 public:
  using Error::Error;
};
class SWIFTParserError : public Error {
 public:
  using Error::Error;
};

// Throws OSError for the current errno.
[[noreturn]] void throw_os_error(const std::string& filename);
[[noreturn]] void throw_os_error(int err, const std::string& filename);

}  // namespace ebics
