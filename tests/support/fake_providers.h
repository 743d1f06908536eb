#pragma once
// Every provider API host of this process answered by one loopback HTTPS fake: the host table is
// swapped for names under fixture-img.net (which the fake's certificate covers, the Mailchimp
// data-centre label included) and every provider connection goes to the fake's port, so no
// provider request can leave the machine. Time limits can be shortened for time-out tests.
#include <chrono>
#include <string>

#include "providers/adapters_testing.h"
#include "providers/http_testing.h"
#include "support/fake_http_server.h"

class FakeProviders {
public:
    explicit FakeProviders(std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : hosts_(provider_adapters::Hosts{
              .inflection = "inflection.fixture-img.net",
              .customer_io = "customerio.fixture-img.net",
              .customer_io_eu = "customerio-eu.fixture-img.net",
              .kit = "kit.fixture-img.net",
              .helo = "helo.fixture-img.net",
              .brevo = "brevo.fixture-img.net",
              .resend = "resend.fixture-img.net",
              .beehiiv = "beehiiv.fixture-img.net",
              .klaviyo = "klaviyo.fixture-img.net",
              .mailchimp_domain = "fixture-img.net",
          }),
          route_(provider_http::testing::Overrides{
              .connect_timeout = timeout,
              .timeout = timeout,
              .connect_to = {"::127.0.0.1:" + std::to_string(server.port())},
          }) {}

    testing_support::FakeHttpServer server;

private:
    provider_adapters::testing::ScopedHosts hosts_;
    provider_http::testing::ScopedOverrides route_;
};
