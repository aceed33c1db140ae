// The credential formats that services publish for their tokens and keys: a fixed prefix, the
// characters and length of what follows it, and any fixed structure after that. The redaction
// compiles the table into one pattern that finds such a token anywhere, standing alone (a word
// boundary on both sides), and masks it whole, or only its body where the row keeps its prefix
// in view (a webhook URL keeps its host). Checksums (GitHub's and npm's CRC32 tails) are not
// verified: a token with a wrong checksum is masked all the same.
//
// One row per line, in exactly this form, so that the redaction's test oracle reads the same
// table: service, what the credential is, prefix, alphabet of the body (the inside of a
// character class), shortest and longest body (0: no bound), the structure after the body (a
// pattern in the common syntax of RE2 and Python's re), whether the prefix stays visible.
// The six vendor forms the first rules know (AWS, Google API keys, GitHub, Slack, AI provider
// secret keys) are not repeated here.
#pragma once

#include <string_view>

namespace terminal::context_redaction {

struct CredentialFormat {
  std::string_view service;
  std::string_view credential;
  std::string_view prefix;
  std::string_view alphabet;
  unsigned shortest;
  unsigned longest;
  std::string_view structure;
  bool prefix_kept;
};

// clang-format off
inline constexpr CredentialFormat kCredentialFormats[] = {
    {"GitLab", "personal, project or group access token", "glpat-", "A-Za-z0-9_-", 20, 0, R"((?:\.[0-9a-z]{2}\.[0-9a-z]{9})?)", false},
    {"GitLab", "deploy token", "gldt-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "runner authentication token", "glrt-", "A-Za-z0-9_-", 20, 0, R"((?:\.[0-9a-z]{2}\.[0-9a-z]{9})?)", false},
    {"GitLab", "runner registration token", "GR1348941", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "CI/CD job token", "glcbt-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "pipeline trigger token", "glptt-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "feed token", "glft-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "incoming mail token", "glimt-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "agent for Kubernetes token", "glagent-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "OAuth application secret", "gloas-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "SCIM token", "glsoat-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"GitLab", "feature flags client token", "glffct-", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"Bitbucket", "app password", "ATBB", "A-Za-z0-9", 32, 0, R"()", false},
    {"Atlassian", "API token", "ATATT", "A-Za-z0-9_=-", 60, 0, R"()", false},
    {"npm", "access token", "npm_", "A-Za-z0-9", 36, 36, R"()", false},
    {"PyPI", "API token", "pypi-", "A-Za-z0-9_-", 50, 0, R"()", false},
    {"NuGet", "API key", "oy2", "a-z0-9", 43, 43, R"()", false},
    {"RubyGems", "API key", "rubygems_", "0-9a-f", 48, 48, R"()", false},
    {"Clojars", "deploy token", "CLOJARS_", "0-9a-f", 60, 60, R"()", false},
    {"Docker Hub", "personal access token", "dckr_pat_", "A-Za-z0-9_-", 27, 0, R"()", false},
    {"Docker Hub", "organization access token", "dckr_oat_", "A-Za-z0-9_-", 27, 0, R"()", false},
    {"JFrog", "reference token", "cmVmdGtuOjAxOj", "A-Za-z0-9", 40, 0, R"()", false},
    {"Hugging Face", "user access token", "hf_", "A-Za-z", 34, 34, R"()", false},
    {"Hugging Face", "organization API token", "api_org_", "A-Za-z", 34, 34, R"()", false},
    {"Anthropic", "API key", "sk-ant-", "A-Za-z0-9_-", 40, 0, R"()", false},
    {"Groq", "API key", "gsk_", "A-Za-z0-9", 52, 52, R"()", false},
    {"Replicate", "API token", "r8_", "A-Za-z0-9", 37, 37, R"()", false},
    {"Perplexity", "API key", "pplx-", "A-Za-z0-9", 48, 48, R"()", false},
    {"xAI", "API key", "xai-", "A-Za-z0-9", 80, 80, R"()", false},
    {"Stripe", "live secret key", "sk_live_", "A-Za-z0-9", 24, 0, R"()", false},
    {"Stripe", "test secret key", "sk_test_", "A-Za-z0-9", 24, 0, R"()", false},
    {"Stripe", "live restricted key", "rk_live_", "A-Za-z0-9", 24, 0, R"()", false},
    {"Stripe", "test restricted key", "rk_test_", "A-Za-z0-9", 24, 0, R"()", false},
    {"Stripe", "webhook signing secret", "whsec_", "A-Za-z0-9", 32, 0, R"()", false},
    {"Square", "access token", "sq0atp-", "A-Za-z0-9_-", 22, 22, R"()", false},
    {"Square", "application secret", "sq0csp-", "A-Za-z0-9_-", 43, 43, R"()", false},
    {"Square", "production access token", "EAAA", "A-Za-z0-9_-", 60, 60, R"()", false},
    {"Braintree", "access token", "access_token$production$", "0-9a-z", 16, 16, R"(\$[0-9a-f]{32})", false},
    {"Braintree", "sandbox access token", "access_token$sandbox$", "0-9a-z", 16, 16, R"(\$[0-9a-f]{32})", false},
    {"Shopify", "Admin API access token", "shpat_", "a-fA-F0-9", 32, 32, R"()", false},
    {"Shopify", "custom app access token", "shpca_", "a-fA-F0-9", 32, 32, R"()", false},
    {"Shopify", "private app password", "shppa_", "a-fA-F0-9", 32, 32, R"()", false},
    {"Shopify", "shared secret", "shpss_", "a-fA-F0-9", 32, 32, R"()", false},
    {"WooCommerce", "REST API consumer key", "ck_", "a-f0-9", 40, 40, R"()", false},
    {"WooCommerce", "REST API consumer secret", "cs_", "a-f0-9", 40, 40, R"()", false},
    {"Shippo", "live API token", "shippo_live_", "a-f0-9", 40, 40, R"()", false},
    {"Shippo", "test API token", "shippo_test_", "a-f0-9", 40, 40, R"()", false},
    {"EasyPost", "production API key", "EZAK", "A-Za-z0-9", 54, 54, R"()", false},
    {"EasyPost", "test API key", "EZTK", "A-Za-z0-9", 54, 54, R"()", false},
    {"Duffel", "live access token", "duffel_live_", "A-Za-z0-9_-", 43, 43, R"()", false},
    {"Duffel", "test access token", "duffel_test_", "A-Za-z0-9_-", 43, 43, R"()", false},
    {"Plaid", "production access token", "access-production-", "0-9a-f", 8, 8, R"(-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", false},
    {"Plaid", "sandbox access token", "access-sandbox-", "0-9a-f", 8, 8, R"(-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", false},
    {"Flutterwave", "live secret key", "FLWSECK-", "a-f0-9", 32, 32, R"(-X)", false},
    {"Flutterwave", "test secret key", "FLWSECK_TEST-", "a-f0-9", 32, 32, R"(-X)", false},
    {"SendGrid", "API key", "SG.", "A-Za-z0-9_-", 22, 22, R"(\.[A-Za-z0-9_-]{43})", false},
    {"Mailgun", "API key", "key-", "0-9a-f", 32, 32, R"()", false},
    {"Mailchimp", "API key", "", "0-9a-f", 32, 32, R"(-us[0-9]{1,2})", false},
    {"Brevo", "API key", "xkeysib-", "a-f0-9", 64, 64, R"(-[A-Za-z0-9]{16})", false},
    {"Brevo", "SMTP key", "xsmtpsib-", "a-f0-9", 64, 64, R"(-[A-Za-z0-9]{16})", false},
    {"Slack", "rotating user token", "xoxe.xox", "bp", 1, 1, R"(-[0-9]-[A-Za-z0-9-]{20,})", false},
    {"Slack", "refresh token", "xoxe-", "0-9", 1, 1, R"(-[A-Za-z0-9-]{20,})", false},
    {"Slack", "app-level token", "xapp-", "0-9", 1, 1, R"(-[A-Z0-9]{9,}-[0-9]{10,}-[a-f0-9]{40,})", false},
    {"Slack", "incoming webhook", "https://hooks.slack.com/services/", "T", 1, 1, R"([A-Z0-9]{8,12}/B[A-Z0-9]{8,12}/[A-Za-z0-9]{24})", true},
    {"Discord", "webhook", "https://discord.com/api/webhooks/", "0-9", 17, 20, R"(/[A-Za-z0-9_-]{60,68})", true},
    {"Discord", "webhook (old host)", "https://discordapp.com/api/webhooks/", "0-9", 17, 20, R"(/[A-Za-z0-9_-]{60,68})", true},
    {"Discord", "bot token", "", "MNO", 1, 1, R"([A-Za-z0-9]{23,25}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38})", false},
    {"Telegram", "bot token", "", "0-9", 8, 10, R"(:AA[A-Za-z0-9_-]{33})", false},
    {"Telegram", "bot token in a Bot API address", "api.telegram.org/bot", "0-9", 8, 10, R"(:AA[A-Za-z0-9_-]{33})", true},
    {"Google", "OAuth client secret", "GOCSPX-", "A-Za-z0-9_-", 28, 28, R"()", false},
    {"Google", "OAuth access token", "ya29.", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"Google", "OAuth refresh token", "1//0", "A-Za-z0-9_-", 40, 0, R"()", false},
    {"Firebase", "Cloud Messaging server key", "AAAA", "A-Za-z0-9_-", 7, 7, R"(:APA91b[A-Za-z0-9_-]{134})", false},
    {"AWS", "session token", "FwoGZXIvYXdz", "A-Za-z0-9+/=", 100, 0, R"()", false},
    {"AWS", "session token", "IQoJb3JpZ2luX2", "A-Za-z0-9+/=", 100, 0, R"()", false},
    {"DigitalOcean", "personal access token", "dop_v1_", "a-f0-9", 64, 64, R"()", false},
    {"DigitalOcean", "OAuth access token", "doo_v1_", "a-f0-9", 64, 64, R"()", false},
    {"DigitalOcean", "OAuth refresh token", "dor_v1_", "a-f0-9", 64, 64, R"()", false},
    {"Fly.io", "access token", "fm2_", "A-Za-z0-9+/=", 40, 0, R"()", false},
    {"Fly.io", "read-only or app token", "fm1r_", "A-Za-z0-9+/=", 40, 0, R"()", false},
    {"Fly.io", "authentication token", "fm1a_", "A-Za-z0-9+/=", 40, 0, R"()", false},
    {"Heroku", "API key", "HRKU-", "A-Za-z0-9_-", 40, 0, R"()", false},
    {"Render", "API key", "rnd_", "A-Za-z0-9", 32, 0, R"()", false},
    {"Netlify", "personal access token", "nfp_", "A-Za-z0-9", 36, 0, R"()", false},
    {"Cloudflare", "Origin CA key", "v1.0-", "a-f0-9", 24, 24, R"(-[a-f0-9]{146})", false},
    {"Databricks", "personal access token", "dapi", "a-f0-9", 32, 32, R"((?:-[0-9]+)?)", false},
    {"Terraform Cloud", "API token", "", "A-Za-z0-9", 14, 14, R"(\.atlasv1\.[A-Za-z0-9_-]{60,70})", false},
    {"Pulumi", "access token", "pul-", "a-f0-9", 40, 40, R"()", false},
    {"PlanetScale", "service token", "pscale_tkn_", "A-Za-z0-9_-", 32, 0, R"()", false},
    {"PlanetScale", "database password", "pscale_pw_", "A-Za-z0-9_-", 32, 0, R"()", false},
    {"PlanetScale", "OAuth token", "pscale_oauth_", "A-Za-z0-9_-", 32, 0, R"()", false},
    {"Supabase", "access token", "sbp_", "a-f0-9", 40, 40, R"()", false},
    {"Supabase", "secret key", "sb_secret_", "A-Za-z0-9_-", 20, 0, R"()", false},
    {"HashiCorp Vault", "service token", "hvs.", "A-Za-z0-9_-", 24, 0, R"()", false},
    {"HashiCorp Vault", "batch token", "hvb.", "A-Za-z0-9_-", 24, 0, R"()", false},
    {"HashiCorp Vault", "recovery token", "hvr.", "A-Za-z0-9_-", 24, 0, R"()", false},
    {"Doppler", "personal token", "dp.pt.", "A-Za-z0-9", 40, 44, R"()", false},
    {"Doppler", "service token", "dp.st.", "A-Za-z0-9_.-", 40, 0, R"()", false},
    {"Doppler", "CLI token", "dp.ct.", "A-Za-z0-9", 40, 44, R"()", false},
    {"Doppler", "service account token", "dp.sa.", "A-Za-z0-9", 40, 44, R"()", false},
    {"Doppler", "SCIM token", "dp.scim.", "A-Za-z0-9", 40, 44, R"()", false},
    {"Doppler", "audit token", "dp.audit.", "A-Za-z0-9", 40, 44, R"()", false},
    {"1Password", "service account token", "ops_eyJ", "A-Za-z0-9_=-", 100, 0, R"()", false},
    {"age", "secret key", "AGE-SECRET-KEY-1", "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58, 58, R"()", false},
    {"Tailscale", "auth, API, client, SCIM or webhook key", "tskey-", "a-z", 3, 7, R"(-[A-Za-z0-9]{10,}-[A-Za-z0-9]{20,})", false},
    {"Linear", "API key", "lin_api_", "A-Za-z0-9", 40, 40, R"()", false},
    {"Notion", "integration token", "ntn_", "A-Za-z0-9", 40, 0, R"()", false},
    {"Notion", "internal integration token (older form)", "secret_", "A-Za-z0-9", 43, 43, R"()", false},
    {"Airtable", "personal access token", "pat", "A-Za-z0-9", 14, 14, R"(\.[a-f0-9]{64})", false},
    {"Postman", "API key", "PMAK-", "a-f0-9", 24, 24, R"(-[a-f0-9]{34})", false},
    {"Sentry", "organization auth token", "sntrys_", "A-Za-z0-9_=+/-", 60, 0, R"()", false},
    {"Sentry", "user auth token", "sntryu_", "a-f0-9", 64, 64, R"()", false},
    {"Grafana", "service account token", "glsa_", "A-Za-z0-9", 32, 32, R"(_[a-f0-9]{8})", false},
    {"Grafana Cloud", "access policy token", "glc_", "A-Za-z0-9+/=_-", 32, 0, R"()", false},
    {"New Relic", "user API key", "NRAK-", "A-Z0-9", 27, 27, R"()", false},
    {"New Relic", "insert key", "NRII-", "A-Za-z0-9_-", 32, 32, R"()", false},
    {"Contentful", "personal access token", "CFPAT-", "A-Za-z0-9_-", 43, 43, R"()", false},
    {"Dynatrace", "API token", "dt0c01.", "A-Z0-9", 24, 24, R"(\.[A-Z0-9]{64})", false},
    {"Mapbox", "secret access token", "sk.eyJ", "A-Za-z0-9_-", 10, 0, R"(\.[A-Za-z0-9_-]{20,})", false},
    {"Typeform", "personal access token", "tfp_", "A-Za-z0-9_-", 40, 0, R"()", false},
    {"ReadMe", "API key", "rdme_", "a-z0-9", 70, 70, R"()", false},
    {"Scalingo", "API token", "tk-us-", "A-Za-z0-9_-", 48, 48, R"()", false},
    {"Frame.io", "developer token", "fio-u-", "A-Za-z0-9_=-", 64, 64, R"()", false},
    {"Prefect", "API key", "pnu_", "A-Za-z0-9", 36, 36, R"()", false},
    {"Sourcegraph", "access token", "sgp_", "A-Za-z0-9_", 40, 0, R"()", false},
    {"Figma", "personal access token", "figd_", "A-Za-z0-9_-", 40, 0, R"()", false},
    {"CircleCI", "personal API token", "CCIPAT_", "A-Za-z0-9_", 40, 0, R"()", false},
    {"Buildkite", "API access token", "bkua_", "a-f0-9", 40, 40, R"()", false},
    {"SonarQube", "user token", "squ_", "a-f0-9", 40, 40, R"()", false},
    {"SonarQube", "project analysis token", "sqp_", "a-f0-9", 40, 40, R"()", false},
    {"SonarQube", "global analysis token", "sqa_", "a-f0-9", 40, 40, R"()", false},
    {"Harness", "personal access token", "pat.", "A-Za-z0-9_-", 22, 22, R"(\.[a-f0-9]{24}\.[A-Za-z0-9]{20})", false},
    {"Harness", "service account token", "sat.", "A-Za-z0-9_-", 22, 22, R"(\.[a-f0-9]{24}\.[A-Za-z0-9]{20})", false},
    {"Infracost", "API key", "ico-", "A-Za-z0-9", 32, 32, R"()", false},
    {"PEM", "RSA private key, base64-encoded", "LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVkt", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"PEM", "PKCS #8 private key, base64-encoded", "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"PEM", "EC private key, base64-encoded", "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0t", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"PEM", "DSA private key, base64-encoded", "LS0tLS1CRUdJTiBEU0EgUFJJVkFURSBLRVkt", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"PEM", "OpenSSH private key, base64-encoded", "LS0tLS1CRUdJTiBPUEVOU1NIIFBSSVZBVEUgS0VZ", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"PEM", "encrypted private key, base64-encoded", "LS0tLS1CRUdJTiBFTkNSWVBURUQgUFJJVkFURSBLRVkt", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"OpenPGP", "private key block, base64-encoded", "LS0tLS1CRUdJTiBQR1AgUFJJVkFURSBLRVkgQkxPQ0st", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"OpenSSH", "private key body", "b3BlbnNzaC1rZXktdjEA", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Docker", "client configuration (tab-indented), base64-encoded", "ewoJImF1dGhzIjog", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Docker", "client configuration (two-space indented), base64-encoded", "ewogICJhdXRocyI6", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Docker", "client configuration (four-space indented), base64-encoded", "ewogICAgImF1dGhzIjog", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Google Cloud", "service account key file, base64-encoded", "eyJ0eXBlIjoic2VydmljZV9hY2NvdW50", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Google Cloud", "service account key file (indented), base64-encoded", "ewogICJ0eXBlIjogInNlcnZpY2VfYWNjb3Vu", "A-Za-z0-9+/=", 20, 0, R"()", false},
    {"Docker", "client configuration, base64-encoded", "eyJhdXRocyI6", "A-Za-z0-9+/=", 20, 0, R"()", false},
};
// clang-format on

}  // namespace terminal::context_redaction
