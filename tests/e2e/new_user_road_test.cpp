// The whole road of a new user, with nothing mocked: the real application in a desktop session of
// its own (tests/desktop/session.sh), driven by mouse and keyboard and read from screenshots, and a
// phone that pairs from the QR code on the screen and sends a document over HTTP on loopback.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_session.h"
#include "tests/support/http_client.h"
#include "tests/support/test_phone.h"

namespace ruskel::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ruskel::testing::Document;
using ruskel::testing::HttpConnection;
using ruskel::testing::HttpResponse;
using ruskel::testing::PairOffer;
using ruskel::testing::PhoneRequest;
using ruskel::testing::TestPhone;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A PDF whose content stream holds `size` bytes of a pattern that the seed shifts.
Bytes make_pdf(std::size_t size, std::uint8_t seed) {
  const std::string head =
      "%PDF-1.4\n1 0 obj\n<< /Length " + std::to_string(size) + " >>\nstream\n";
  const std::string tail = "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  Bytes pdf(head.begin(), head.end());
  for (std::size_t i = 0; i < size; ++i) {
    pdf.push_back(static_cast<std::uint8_t>((i * 167 + seed + i / 977) & 0xFF));
  }
  pdf.insert(pdf.end(), tail.begin(), tail.end());
  return pdf;
}

// The phone of the scanning app, on the same machine: it reaches the laptop at the port that the
// pairing code names, on loopback.
class Phone {
 public:
  Phone() : phone_("e2e-pixel-0001", "E2E Pixel") {}

  const TestPhone& keys() const { return phone_; }

  // Reads the address list of the code's payload and pairs with it.
  void pair(const std::string& url) {
    const auto offer = PairOffer::from_url(url);
    ASSERT_TRUE(offer) << url;
    const auto payload = TestPhone::b64url_decode(url.substr(url.find("p=") + 2));
    ASSERT_TRUE(payload);
    const auto addresses = json::parse(payload->begin(), payload->end())["a"];
    ASSERT_FALSE(addresses.empty()) << "the code names no address";
    const auto address = addresses[0].get<std::string>();
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    const std::string body = phone_.pair_body(*offer);
    HttpConnection connection(port_);
    const auto reply = connection.exchange(ruskel::testing::wire(
        PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    ASSERT_TRUE(phone_.finish_pairing(reply->body));
  }

  std::uint16_t port() const { return port_; }

  // A signed request; the reply's signature is checked here.
  HttpResponse call(const std::string& method, const std::string& path, ByteView body = {}) {
    const auto request = phone_.request(method, path, body, now_ms());
    HttpConnection connection(port_);
    const auto reply = connection.exchange(ruskel::testing::wire(request));
    if (!reply) {
      ADD_FAILURE() << method << " " << path << ": no reply";
      return {};
    }
    EXPECT_TRUE(phone_.verify_reply(reply->status, nonce(request), as_bytes(reply->body),
                                    reply->header("x-ruskel-sig")))
        << method << " " << path << " " << reply->status << " " << reply->body;
    return *reply;
  }

  HttpResponse send_chunk(const Document& document, std::uint64_t index) {
    return call("PUT", chunk_path(document, index), encrypted(document, index));
  }

  // Sends the chunk's headers and half its body, then the connection drops.
  void interrupt_chunk(const Document& document, std::uint64_t index) {
    const auto body = encrypted(document, index);
    const auto request = phone_.request("PUT", chunk_path(document, index), body, now_ms());
    const auto bytes = ruskel::testing::wire(request);
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send(bytes.substr(0, bytes.size() - body.size() / 2)));
  }

  json status(const Document& document) {
    const auto reply = call("GET", "/v1/transfers/" + document.transfer_id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

 private:
  static std::string nonce(const PhoneRequest& request) {
    for (const auto& [name, value] : request.headers) {
      if (name == "x-ruskel-nonce") {
        return value;
      }
    }
    return {};
  }
  static std::string chunk_path(const Document& document, std::uint64_t index) {
    return "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(index);
  }
  Bytes encrypted(const Document& document, std::uint64_t index) const {
    return phone_.encrypt_chunk(document.transfer_id, index, document.total_chunks(),
                                document.chunk(index));
  }

  TestPhone phone_;
  std::uint16_t port_ = 0;
};

std::string error_code(const HttpResponse& reply) {
  return json::parse(reply.body, nullptr, false).value("error", "");
}

class NewUserRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/desktop/session.sh";
    fs::create_directories(destination());
    std::cout << "screenshots: " << window_.shots() << std::endl;
  }

  fs::path home() const { return std::getenv("HOME"); }
  // The folder that this person keeps scans in.
  fs::path destination() const { return home() / "Documents" / "Scans"; }

  std::vector<std::string> destination_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(destination())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Window window_{RUSKEL_E2E_SHOTS};
};

TEST_F(NewUserRoad, PairsReceivesPausesRemovesThePhoneAndQuits) {
  NotificationWatch notifications(window_.shots() / "notifications.log");
  Process app(RUSKEL_APP, {}, window_.shots() / "app.log");
  ASSERT_TRUE(eventually([&] {
    return app.output().find("companion listening on port ") != std::string::npos;
  })) << app.output();
  EXPECT_NE(app.output().find("(secrets: keychain"), std::string::npos) << app.output();

  // First run: the onboarding screen offers the default folder; this person keeps scans in a
  // folder of their own and picks it in the folder picker.
  const auto onboarding = window_.wait_for("onboarding", {"Scans", "saved", "Documents/Ruskel"});
  ASSERT_TRUE(onboarding) << "no onboarding screen";
  EXPECT_TRUE(fs::is_directory(home() / "Documents" / "Ruskel"));
  window_.click(*find_word(*onboarding, "Change"));
  ASSERT_TRUE(window_.pick_folder("Choose where scans are saved", destination()))
      << "no folder picker";
  const auto chosen = window_.wait_for("onboarding-folder-chosen", {"Scans", "Documents/Scans"});
  ASSERT_TRUE(chosen) << "the onboarding screen does not show the chosen folder";
  // From the heading, the keyboard reaches "Change" and then "Continue".
  window_.click(*find_word(*chosen, "Scans"));
  window_.press({"Tab", "Tab", "Return"});

  // The pairing screen: the phone scans the code on the screen.
  ASSERT_TRUE(window_.wait_for("pairing-screen", {"Pair", "phone", "Expires"}))
      << "no pairing screen";
  const auto url = window_.wait_for_qr("pairing-code");
  ASSERT_TRUE(url) << "no readable QR code on the pairing screen";
  ASSERT_TRUE(url->starts_with("ruskel://pair?p=")) << *url;
  Phone phone;
  ASSERT_NO_FATAL_FAILURE(phone.pair(*url));
  EXPECT_NE(app.output().find("companion listening on port " + std::to_string(phone.port()) + " ("),
            std::string::npos)
      << "the code names another port than the one the application listens on";

  ASSERT_TRUE(window_.wait_for("paired", {"Paired", "with", "E2E", "Pixel"}))
      << "the page does not confirm the pairing";
  window_.press({"Return"});  // "Done" has the focus
  ASSERT_TRUE(window_.wait_for("home", {"Ready.", "Paired", "phones", "Pixel"}))
      << "no home screen after onboarding";

  // A document of five chunks, sent out of order, one twice, one cut off and sent again.
  Document receipt{"e2e-receipt-0001", "Receipts/2026: März.PDF", make_pdf(300000, 7), 65536};
  ASSERT_EQ(receipt.total_chunks(), 5U);
  {
    const auto started = phone.call("POST", "/v1/transfers", as_bytes(receipt.start_body()));
    ASSERT_EQ(started.status, 200) << started.body;
    for (const std::uint64_t index : {3, 0}) {
      EXPECT_EQ(phone.send_chunk(receipt, index).status, 200) << index;
    }
    EXPECT_TRUE(window_.wait_for("home-receiving", {"Receiving", "Receipts", "from"}))
        << "the page does not show the transfer in progress";
    ASSERT_NO_FATAL_FAILURE(phone.interrupt_chunk(receipt, 4));
    EXPECT_EQ(phone.status(receipt)["received"], json::array({0, 3}));
    for (const std::uint64_t index : {2, 0, 4, 1}) {
      const auto reply = phone.send_chunk(receipt, index);
      EXPECT_EQ(reply.status, 200) << index << " " << reply.body;
    }
    const auto done = phone.call("POST", "/v1/transfers/" + receipt.transfer_id + "/complete");
    ASSERT_EQ(done.status, 200) << done.body;
    const auto status = json::parse(done.body);
    EXPECT_EQ(status["state"], "complete");
    EXPECT_EQ(status["savedAs"], "Receipts 2026 März.pdf");
  }
  const auto saved = destination() / "Receipts 2026 März.pdf";
  EXPECT_EQ(destination_files(), std::vector<std::string>{"Receipts 2026 März.pdf"});
  EXPECT_EQ(read_file(saved), std::string(receipt.content.begin(), receipt.content.end()));
  EXPECT_TRUE(eventually([&] {
    const auto calls = notifications.calls();
    return calls.find("\"Saved Receipts 2026 März.pdf\"") != std::string::npos &&
           calls.find("\"From E2E Pixel · Documents/Scans\"") != std::string::npos;
  })) << notifications.calls();
  // The page tells of the saved file and lists it among the recent files, further down.
  EXPECT_TRUE(window_.wait_for("home-saved-notice", {"Saved", "Receipts", "to"}))
      << "no notice of the saved file";
  window_.scroll(10);
  EXPECT_TRUE(window_.wait_for("home-recent-files", [](const std::vector<Word>& words) {
    return shown_below(words, "Recent", "Receipts");
  })) << "the home screen does not list the saved file";
  window_.scroll(-10);

  // Pausing from the tray's menu, as a panel clicks it.
  const auto tray = TrayMenu::find(app.pid());
  ASSERT_TRUE(tray) << "no tray menu on the session bus";
  EXPECT_TRUE(tray->item("Ready · Saving to Documents/Scans"));
  Document lease{"e2e-lease-0002", "Lease.pdf", make_pdf(90000, 11), 65536};
  ASSERT_EQ(phone.call("POST", "/v1/transfers", as_bytes(lease.start_body())).status, 200);
  EXPECT_EQ(phone.send_chunk(lease, 0).status, 200);

  ASSERT_TRUE(tray->click("Pause receiving"));
  EXPECT_TRUE(eventually([&] { return tray->item("Paused").has_value(); }));
  {
    const auto refused = phone.send_chunk(lease, 1);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(error_code(refused), "folder_unavailable");
  }
  EXPECT_TRUE(window_.wait_for("paused", {"Paused.", "New", "scans", "resume."}));

  ASSERT_TRUE(tray->click("Pause receiving"));
  EXPECT_TRUE(
      eventually([&] { return tray->item("Ready · Saving to Documents/Scans").has_value(); }));
  EXPECT_EQ(phone.send_chunk(lease, 1).status, 200);
  {
    const auto done = phone.call("POST", "/v1/transfers/" + lease.transfer_id + "/complete");
    ASSERT_EQ(done.status, 200) << done.body;
  }
  EXPECT_EQ(read_file(destination() / "Lease.pdf"),
            std::string(lease.content.begin(), lease.content.end()));

  // Removing the phone from the page: "Remove", then the dialog's own "Remove" after "Cancel".
  const auto listed = window_.wait_for("home-phone-listed", {"Remove", "Pixel"});
  ASSERT_TRUE(listed) << "no Remove button for the phone";
  window_.click(*find_word(*listed, "Remove"));
  ASSERT_TRUE(window_.wait_for("remove-dialog", {"Cancel", "stops", "sending"}))
      << "no confirmation dialog";
  window_.press({"Tab", "Return"});
  EXPECT_TRUE(window_.wait_for("phone-removed", {"No", "phones", "yet."}));
  {
    const auto refused = phone.call("GET", "/v1/status");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_code(refused), "revoked");
  }

  // Closing hides the window; a second launch brings it back and leaves.
  window_.close();
  EXPECT_TRUE(eventually([] { return !Window::visible(); }));
  EXPECT_TRUE(app.running());
  {
    Process second(RUSKEL_APP, {}, window_.shots() / "second-launch.log");
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_EQ(second.output().find("companion listening"), std::string::npos) << second.output();
  }
  EXPECT_TRUE(eventually(Window::visible));
  window_.shot("second-launch");

  ASSERT_TRUE(tray->click("Quit Ruskel"));
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

}  // namespace
}  // namespace ruskel::e2e
