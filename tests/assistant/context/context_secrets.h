// The secrets that must never leave, one table shared by the redaction tests and the tests that
// carry each secret through every reader (recordings, command ranges, summaries, pinned
// documents and their names, live captures).
#pragma once

#include <string>
#include <vector>

namespace context_secrets {

struct Secret {
  const char* name;
  std::string text;    // what is printed
  std::string secret;  // what must not survive, as bytes
};

inline std::vector<Secret> secrets() {
  const std::string pem_body = "MIIEowIBAAKCAQEA7Qn3kq9ZVvQ0xqf1tYpLQ1u2cXk\n";
  std::vector<Secret> rows = {
      {"rsa key", "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----\n",
       "MIIEowIBAAKCAQEA7Qn3kq9ZVvQ0xqf1tYpLQ1u2cXk"},
      {"ec key", "-----BEGIN EC PRIVATE KEY-----\n" + pem_body + "-----END EC PRIVATE KEY-----",
       "MIIEowIBAAKCAQEA7Qn3kq9ZVvQ0xqf1tYpLQ1u2cXk"},
      {"openssh key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
       "-----END OPENSSH PRIVATE KEY-----",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU"},
      {"encrypted key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkq\n"
       "-----END ENCRYPTED PRIVATE KEY-----",
       "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkq"},
      {"unterminated key", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nmore",
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"},
      {"aws long-term", "key AKIAIOSFODNN7EXAMPLE in use", "AKIAIOSFODNN7EXAMPLE"},
      {"aws temporary", "ASIAY34FZKBOKMUTVV7A,", "ASIAY34FZKBOKMUTVV7A"},
      {"google key", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY ok", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY"},
      {"github personal", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github oauth", "(gho_16C7e42F292c6912E7710c838347Ae178B4a)", "gho_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github user-to-server", "ghu_16C7e42F292c6912E7710c838347Ae178B4a", "ghu_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github server-to-server", "ghs_16C7e42F292c6912E7710c838347Ae178B4a", "ghs_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github refresh", "ghr_16C7e42F292c6912E7710c838347Ae178B4a", "ghr_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"github fine-grained", "github_pat_11ABCDEFG0abcdefghijkl_mnopqrstuvwxyz0123456789",
       "github_pat_11ABCDEFG0abcdefghijkl_mnopqrstuvwxyz0123456789"},
      {"slack bot", "xoxb-123456789012-1234567890123-AbCdEfGhIjKl", "xoxb-123456789012-1234567890123-AbCdEfGhIjKl"},
      {"slack user", "xoxp-1234567890-abcdef", "xoxp-1234567890-abcdef"},
      {"ai provider key", "sk-proj-Abc123_def456-ghi789JKL012mno", "sk-proj-Abc123_def456-ghi789JKL012mno"},
      {"jwt",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
      {"bearer", "Authorization: Bearer abc.DEF-123~+/=", "abc.DEF-123~+/="},
      {"bearer lower case", "curl -H 'x: bearer tok3nValue' host", "tok3nValue"},
      {"bearer upper case", "BEARER   tok3nValue", "tok3nValue"},
      {"url credentials", "git clone https://alice:s3cr3tpw@example.com/repo.git", "alice:s3cr3tpw"},
      {"yaml password", "password: hunter2hunter2", "hunter2hunter2"},
      {"json password", "{\"password\": \"hunter2 hunter2\", \"user\": \"a\"}", "hunter2 hunter2"},
      {"escaped quote", "secret=\"ab\\\"cdXYZ\\\"ef\"", "cdXYZ"},
      {"single quoted", "api_key='k3y value here'", "k3y value here"},
      {"prefixed", "DB_PASSWORD=Sup3rS3cret!", "Sup3rS3cret!"},
      {"hyphen prefixed", "x-api-key: k3yk3yk3y", "k3yk3yk3y"},
      {"client secret", "CLIENT_SECRET=cl13ntS3cr3t", "cl13ntS3cr3t"},
      {"access token", "accessToken=acc3ssT0ken", "acc3ssT0ken"},
      {"access key", "aws_access_key = acc3ssK3y", "acc3ssK3y"},
      {"refresh token", "refresh-token:r3fr3sh", "r3fr3sh"},
      {"private key assignment", "private_key=pr1v4t3", "pr1v4t3"},
      {"passwd", "passwd=pa55wd", "pa55wd"},
      {"pwd", "PWD=/home/pa55", "/home/pa55"},
      {"token", "TOKEN=t0k3nt0k3n", "t0k3nt0k3n"},
      {"credential", "credential: cr3d3nt14l", "cr3d3nt14l"},
      {"authorization", "authorization=Basic", "Basic"},
      {"unterminated quoted", "password=\"never closed value", "never closed value"},
      {"quoted key", "\"token\":\"qu0t3dK3y\"", "qu0t3dK3y"},
      // The shapes the rules after the first six take.
      {"basic authorization",
       "curl -H 'Authorization: Basic YWxpY2U6YjRzMWNQYTU1' https://x.example",
       "YWxpY2U6YjRzMWNQYTU1"},
      {"token authorization", "Authorization: Token 0123456789abcdef7a6b", "0123456789abcdef7a6b"},
      {"glued client password", "mysql -uroot -pmysqlPa55w0rd shop", "mysqlPa55w0rd"},
      {"registry login password", "docker login -u bob -p d0ck3rPa55 registry.example.com",
       "d0ck3rPa55"},
      {"sshpass password", "sshpass -p 'ssh pa55 phrase' ssh -p 2222 admin@host",
       "ssh pa55 phrase"},
      {"long option password", "wget --user ada --password l0ngOpt10nPw https://files.example",
       "l0ngOpt10nPw"},
      {"curl user password", "curl -u alice:curlPa55w0rd https://api.example.com", "curlPa55w0rd"},
      {"prefixed pass", "export DB_PASS=dbPa55w0rd", "dbPa55w0rd"},
      {"glued pass", "PGPASS=pgPa55w0rd psql -h db", "pgPa55w0rd"},
      {"prefixed key", "OPENAI_KEY: 0p3nA1K3yValue", "0p3nA1K3yValue"},
      {"secret word first", "SECRET_KEY_BASE=d34db33fc4f3b4s3", "d34db33fc4f3b4s3"},
      {"url password with an at sign", "postgres://app:pa@ssw0rdR3st@db:5432/app", "ssw0rdR3st"},
      {"putty key",
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 1\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIOq1\nPrivate-Lines: 1\nAAAAIBm9Zx7Q2kTpuTTyPr1v4t3\n"
       "Private-MAC: 0123abcd",
       "AAAAIBm9Zx7Q2kTpuTTyPr1v4t3"},
      {"token cut by a line break", "ghp_16C7e42F292c\n6912E7710c838347Ae178B4b",
       "6912E7710c838347Ae178B4b"},
      // Password tools, scripts and words that name a password in other forms.
      {"ldap new password", "ldappasswd -x -D cn=admin -W -s N3wLdapPw8 uid=bob", "N3wLdapPw8"},
      {"samba password on input", "echo 'Smb9Pw2kQ' | smbpasswd -s -a bob", "Smb9Pw2kQ"},
      {"powershell plain text", "$pw = ConvertTo-SecureString 'Ps7Pw3qzQ' -AsPlainText -Force",
       "Ps7Pw3qzQ"},
      {"redis auth with a user", "127.0.0.1:6379> AUTH app Rd5Pw8qzQ", "Rd5Pw8qzQ"},
      {"ftp raw password", "ftp> quote PASS Ft7Pw3qzQ", "Ft7Pw3qzQ"},
      {"expect send", "expect \"assword:\"; send \"Ex7Pw3qzQ\\r\"", "Ex7Pw3qzQ"},
      {"persian password word", "\u0631\u0645\u0632 \u0639\u0628\u0648\u0631: Shiraz1402Q",
       "Shiraz1402Q"},
      {"small capitals", "\u1d18\u1d00ss\u1d21\u1d0f\u0280\u1d05: Hunter2goQ", "Hunter2goQ"},
      {"recovery phrase list",
       "mnemonic: [\"legal\", \"winner\", \"thank\", \"year\", \"wave\", \"sausage\", \"worth\", "
       "\"useful\", \"legal\", \"winner\", \"thank\", \"yellow\"]",
       "\"sausage\", \"worth\""},
  };
  return rows;
}

}  // namespace context_secrets
