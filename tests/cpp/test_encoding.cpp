#include <gtest/gtest.h>

#include "ebics/encoding.hpp"
#include "ebics/error.hpp"

using namespace ebics;

TEST(Mod97, CheckDigits) {
  EXPECT_EQ(mod97_check_digit("1"), "01");
  EXPECT_EQ(mod97_check_digit("a"), "10");
  EXPECT_EQ(mod97_check_digit("97"), "00");
  EXPECT_THROW(mod97_check_digit("--"), ValueError);
}
