// The INI/HIA initialisation letter that the user signs for the bank.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/client.hpp"

namespace ebics {

// The German template (UTF-8) with %(NAME)s fields.
extern const std::string_view kIniLetterTemplate;

// The host's "%(name)s" % mapping for text fields ("%%" is a percent sign);
// KeyError for a field without a value.
std::string format_named(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& fields);

struct LocalTime {
  int year, month, day, hour, minute, second;
};
// The local date and time from one reading of the clock.
LocalTime local_now();

// The letter's text for the signature, encryption and authentication keys.
// ValueError when a field is not valid UTF-8.
std::string ini_letter_text(const EbicsKey& keyA, const EbicsKey& keyE, const EbicsKey& keyX,
                            std::string_view bankname, std::string_view userid, std::string_view partnerid,
                            const LocalTime& time);

}  // namespace ebics
