// A user the stand-in server knows, with the password from which it derives
// the stored credentials of each of the user's mechanisms.
#pragma once

#include <string>
#include <vector>

namespace qtools::testing {

//! The mechanisms a user gets when none are named.
inline const std::vector<std::string> kDefaultUserMechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256"};

//! One user: the database it is defined in, its name, password and mechanisms.
struct User {
  std::string Database = "admin";
  std::string Name;
  std::string Password;
  std::vector<std::string> Mechanisms = kDefaultUserMechanisms;
};

}  // namespace qtools::testing
