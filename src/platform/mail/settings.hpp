#pragma once
// What the mail sender is told at start-up: whether it sends, the SMTP
// server and login, the sender's address and name, and the front end's
// address for the links in the mails.
#include <string>

namespace email {

struct Settings {
  bool Enabled = false;
  std::string Host;
  int Port = 587;
  std::string Username, Password, From, FromName, AppURL;
};

}  // namespace email
