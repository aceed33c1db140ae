// The rules that know a secret by its context: the rest of a URL password, the bodies of other
// private-key wrappings, password hashes, the credentials of other Authorization schemes,
// database logins and SQL password clauses, credential files and secret tools' tables, a value
// under a name that says secret (in a file or listing format, an assignment, an option), the
// secrets of configuration formats that no name shows alone (Kubernetes and ECS environment
// entries, Terraform variables, network devices' passwords and SNMP communities, Net-SNMP's
// communities, LDAP bind passwords, pppd's secrets, HAProxy user lists, Docker's "auth",
// WordPress's keys and salts), the passwords of well-known clients' own flags (and a registry's
// piped into its login), cookies, and what installers and secret tools print.
//
// Each rule is one pattern whose alternatives say where the secret of a match is (see Kind).
// Where an alternative goes by a name, the name must say secret and the value must not be
// ordinary (context_redaction_names.cpp); a match whose name or value holds no secret is passed
// over whole. Only the secret is masked: the name, flag, scheme or host around it stays, so a
// person reviewing the request still sees what was there.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/result.h"

namespace terminal::context_redaction::detail {

void build_context_rules(AddedRules& rules, const RE2::Options& options, const Classes& c,
                         const Fragments& f) {
  AddedRules* const r = &rules;
  const std::string& before = f.before;
  const std::string& s = f.s;
  const std::string& ns = f.ns;
  const std::string& h = f.h;
  const std::string& word = f.word;
  const std::string& tok = f.tok;
  const std::string& noun = f.noun;
  const std::string& name = f.name;
  const std::string& dq = f.dq;
  const std::string& sq_escaped = f.sq_escaped;
  const std::string& value = f.value;
  const std::string& separate = f.separate;
  const std::string& option_space = f.option_space;
  const std::string& glued = f.glued;
  const std::string& args = f.args;
  const std::string& sql_string = f.sql_string;
  const std::string& sql_literal = f.sql_literal;
  const std::string& line_value = f.line_value;
  const std::string& label = f.label;

  {
    Builder b(options);
    // The rest of a password after the marker the first rules' URL rule wrote: the marker and
    // the rest become one marker.
    b.add("(\\[REDACTED CREDENTIALS\\]@(?:[^" + c.space + "/?#@]*@)+)", Kind::plain, 1, false,
          "[REDACTED CREDENTIALS]@")
        .by_hand(ByHand::whole);
    b.add("(?i:[a-z][a-z0-9+.-]{0,31})://(:[^" + c.space + "/@]+@(?:[^" + c.space + "/?#@]*@)*)",
          Kind::plain, 1, false, "://:")
        .by_hand(ByHand::url_rest);
    r->url_password_rest = b.build();
  }
  {
    Builder b(options);
    b.add("Private-Lines:" + h + "*[0-9]+" + h +
              "*\\n((?:[A-Za-z0-9+/=]+\\n)*[A-Za-z0-9+/=]+)(?:\\n|$)",
          Kind::plain, 1);
    b.add("---- BEGIN [A-Z0-9 ]{0,48}PRIVATE KEY ----" + h +
              "*\\n((?s:.*?))(?:\\n---- END [A-Z0-9 ]{0,48}PRIVATE KEY ----|$)",
          Kind::plain, 1);
    b.add("\"(?:d|p|q|dp|dq|qi|k)\"" + h + "*:" + h + "*\"([A-Za-z0-9_-]{20,})\"", Kind::plain, 1);
    r->key_body = b.build();
  }
  {
    Builder b(options);
    const std::string crypt = "[./0-9A-Za-z]";
    // A shadow line: its hash field, before the numbers of its password ageing.
    b.add("(?m:^)[a-z_][a-z0-9_.-]*\\$?:[!*]*([^:" + c.space + "!*][^:" + c.space +
              "]*):[0-9]*:[0-9]*:[0-9]*:[0-9]*:",
          Kind::plain, 1);
    b.add("(?:^|[^./0-9A-Za-z$_])(\\$(?:1|apr1)\\$" + crypt + "{1,8}\\$" + crypt +
              "{22}"
              "|\\$[56]\\$(?:rounds=[0-9]{1,9}\\$)?" +
              crypt + "{1,16}\\$" + crypt + "{43}(?:" + crypt +
              "{43})?"
              "|\\$2[abxy]?\\$[0-9]{2}\\$" +
              crypt +
              "{53}"
              "|\\$(?:y|gy|7)\\$" +
              crypt + "+\\$" + crypt + "*\\$" + crypt +
              "{43}"
              "|\\$argon2(?:id|i|d)\\$v=[0-9]+\\$m=[0-9]+,t=[0-9]+,p=[0-9]+\\$[A-Za-z0-9+/]+\\$"
              "[A-Za-z0-9+/]{16,}"
              "|pbkdf2_sha(?:1|256|512)\\$[0-9]+\\$[A-Za-z0-9./+]+\\$[A-Za-z0-9./+=]{16,}"
              "|SCRAM-SHA-(?:1|256)\\$[0-9]+:[A-Za-z0-9+/=]+\\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+"
              "|\\{(?:SSHA|SHA|SSHA256|SSHA512|SHA256|SHA512|SMD5|MD5|CRYPT)\\}[A-Za-z0-9+/=$.]{8,}"
              "|md5[0-9a-f]{32}"
              "|\\*[0-9A-F]{40})(?:[^./0-9A-Za-z]|$)",
          Kind::plain, 1);
    r->password_hash = b.build("", "", true);
  }
  {
    // The key in front of the keyword is left out: only the credentials are replaced, and every
    // match has the same keyword, end and credentials without it (a key holds no ':', '=' or
    // white space, and the keyword cannot overlap itself). Ignoring case throughout, as the
    // first rules' assignment: the Kelvin sign and the long s are letters of the credentials.
    Builder b(options);
    b.add("(?i:authorization[\"']?" + s + "*[:=]" + s + "*\\[REDACTED\\]" + h +
              "+([A-Za-z0-9._~+/=-]+)(?:[" + c.space + "\"',;]|$))",
          Kind::plain, 1);
    r->authorization_credentials = b.build();
  }
  {
    Builder b(options);
    const std::string user = "['\"]?[A-Za-z0-9_$#.]+/(\"[^\"\\n]*\"|[^" + c.space + "@/'\"]+)";
    b.add(before + "(?i:sqlplus|sqlldr|expdp|impdp|exp|imp|rman|dgmgrl|sql)(?:" + h +
              "+-[A-Za-z]+)*" + h + "+(?:(?i:target|auxiliary|catalog)" + h + "*=?" + h + "*)?" +
              user,
          Kind::plain, 1);
    b.add(before + "(?i:userid)" + h + "*=" + h + "*" + user, Kind::plain, 1);
    b.add("(?i:jdbc:oracle:(?:thin|oci):)" + user + "@", Kind::plain, 1);
    b.add(before + "(?i:conn(?:ect)?)" + h + "+" + user + "@", Kind::plain, 1);
    b.add("(?i:identified)" + h + "+(?:(?i:with)" + h + "+[A-Za-z0-9_]+" + h + "+)?(?i:by)" + h +
              "+(?:(?i:password|values)" + h + "+)?(" + sql_string + "|\"[^\"\\n]*\"?|[^" +
              c.space + ";,)'\"]+)",
          Kind::plain, 1);
    b.add("(?i:set)" + h + "+(?i:password)" + h + "+(?i:for)" + h + "+" + ns + "+" + h + "*=" + h +
              "*(?:(?i:password)" + h + "*\\(" + h + "*)?(" + sql_string + "|\"[^\"\\n]*\"?)",
          Kind::plain, 1);
    // PostgreSQL's "PASSWORD 'x'" (a string literal: single quotes), MySQL's "PASSWORD('x')".
    b.add(before + "(?i:password)" + h + "+(" + sql_literal + ")", Kind::plain, 1);
    b.add(before + "(?i:password)" + h + "*\\(" + h + "*(" + sql_literal + "|\"[^\"\\n]*\")",
          Kind::plain, 1);
    r->database_login = b.build();
  }
  {
    Builder b(options);
    const std::string code =
        "(?:[0-9]{1,2}[.)]" + h + "*)?[0-9A-Za-z]{4,10}(?:[- ][0-9A-Za-z]{3,10})?";
    b.add(before + "(?:(?:machine|login|account)" + h + "+" + ns + "+|default)(?:" + h + "+|" + h +
              "*\\n" + s + "*)password" + h + "+(" + tok + "+)",
          Kind::plain, 1);
    // A pgpass line: host, port, database (not a number, as in a shadow line), user, password.
    b.add("(?:(?m:^)|[\"'])(?:\\*|[^:" + c.space + "#'\"][^:" + c.space +
              "'\"]{2,}):(?:\\*|[0-9]{2,5}):[^:" + c.space + "]*[^:" + c.space +
              "0-9][^:" + c.space + "]*:[^:" + c.space + "]+:([^\\n'\"]*[^" + c.space +
              "'\"])(?:[\"']|" + h + "*(?m:$))",
          Kind::plain, 1);
    b.add("(?m:^)" + h + "*(?:wpa-psk|wpa-passphrase|wpa-password)" + h + "+(" + tok + "+)",
          Kind::plain, 1);
    // davfs2's secrets: a URL or mount point, a user and a password.
    b.add("davfs2/secrets[^\\n]*\\n(?:" + h + "*(?:#[^\\n]*)?\\n)*" + h + "*" + ns + "+" + h + "+" +
              ns + "+" + h + "+(" + tok + "+)" + h + "*(?m:$)",
          Kind::plain, 1);
    // The codes a service gives to sign in without the second factor, below a line naming them.
    b.add("(?i:(?:recovery|backup|scratch|emergency|one-time)[_ -]?codes?)[^\\n]*\\n(?:" + h +
              "*\\n)*((?:" + h + "*" + code + h + "*\\n)*" + h + "*" + code + ")" + h +
              "*(?:\\n|$)",
          Kind::plain, 1);
    // Two columns of a secret tool's table.
    b.add("(?m:^)" + h + "*([A-Za-z_][" + word + ".-]*)(?:" + h + "{2,}|\\t)([^" + c.space +
              "|]+)" + h + "*(?m:$)",
          Kind::named, 2, true);
    b.add("(?m:^)\\|" + h + "*([A-Za-z_][" + word + " .-]*?)" + h + "*\\|" + h + "*([^|" + c.space +
              "](?:[^|\\n]*[^|" + c.space + "])?)" + h + "*\\|",
          Kind::named, 2, true);
    r->credential_file = b.build();
  }
  {
    Builder b(options);
    // XML: a key or name attribute with a value attribute, and an element.
    b.add("(?:key|name)" + h + "*=" + h + "*[\"']([" + word + ".: -]*" + noun + "[" + word +
              ".: -]*)[\"']" + h + "+value" + h + "*=" + h + "*[\"']([^\"'\\n]*)[\"']",
          Kind::named, 2, true);
    b.add("<((?:[" + word + ".-]+:)?" + name + ")(?:" + h + "[^<>\\n]*)?>" + h + "*([^<" + c.space +
              "](?:[^<\\n]*[^<" + c.space + "])?)" + h + "*</",
          Kind::named, 2, true);
    // PHP's define, and the default of an environment lookup.
    b.add("(?i:define)" + h + "*\\(" + h + "*[\"'](" + name + ")[\"']" + h + "*," + h + "*(" + dq +
              "|" + sq_escaped + ")",
          Kind::named, 2, true);
    b.add("(?:env|getenv|get|fetch)" + h + "*\\(" + h + "*[\"'](" + name + ")[\"']" + h + "*," + h +
              "*(" + dq + "|" + sq_escaped + ")",
          Kind::named, 2, true);
    // A line "name: value" (YAML, a tool's labels), the value to the end of the line.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + label + ")" + h + "*(?:(?i:is|was)" + h +
              "*)?:" + h + "+" + line_value,
          Kind::label, 2, true)
        .by_hand(ByHand::label);
    // A tool's configuration set from the command line.
    b.add(before + "(?:config|configure)(?:" + h + "+-[A-Za-z-]+)*(?:" + h + "+(?:set|add))?" + h +
              "+([^" + c.space + "'\"=]*?" + name + ")" + h + "+(" + separate + ")",
          Kind::named, 2, true);
    // Terraform's sensitive outputs.
    b.add("\"sensitive\"" + h + "*:" + h + "*true,?" + h + "*\\n(?:[^\\n]*\\n){0,3}?" + h +
              "*\"value\"" + h + "*:" + h + "*(" + dq + ")",
          Kind::plain, 1);
    b.add("[?&;](?i:sig|signature|x-amz-signature|x-goog-signature)=([^&" + c.space + "#;\"']+)",
          Kind::plain, 1);
    r->secret_field = b.build();
    // Any other "name = value", "name: value" or "name => value"; a name and its value quoted
    // together ('pass:a b') run to the closing quotation mark.
    b.add("'(" + name + ")" + h + "*(?::=|=>|[:=])" + h + "*([^'" + c.space + "][^'\\n]*)'",
          Kind::named, 2, true);
    b.add("\"(" + name + ")" + h + "*(?::=|=>|[:=])" + h + "*([^\"" + c.space + "][^\"\\n]*)\"",
          Kind::named, 2, true);
    b.add("[\"']?(" + name + ")(?:[\"']\\]?)?" + h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::named, 2, true);
    // A JSON document inside a JSON string ({"cfg": "{\"db_password\": \"x\"}"}) has its
    // quotation marks escaped: the value runs to the escaped mark that closes it, over escapes
    // of its own. After the others, whose groups are read by hand by their numbers.
    b.add(R"(\\")" + std::string("(") + name + R"()\\")" + h + "*:" + h +
              R"(*\\"((?:[^"\\\n]|\\\\\\"|\\\\|\\[^"\\\n])+)\\")",
          Kind::named, 2, true, "\\\"");
    r->secret_name = b.build();
    // After the first rules' assignment took the ">" of "=>" as its value.
    b.add("[\"']?(" + name + ")(?:[\"']\\]?)?" + h + "*=\\[REDACTED\\]" + h + "+(" + dq + "|" +
              sq_escaped + ")",
          Kind::named, 2, true);
    // An LDIF attribute in base64 ("name:: value"), after the first rules took the second colon.
    b.add("(?m:^)(" + name + "):\\[REDACTED\\]" + h + "+([A-Za-z0-9+/]+={0,2})" + h + "*(?m:$)",
          Kind::named, 2, true);
    // After the first rules' assignment took an empty quoted part as a shell variable's value (a
    // redraw a column off shows "NAME=''x'"): the rest of the word glued to its marker is the
    // value's too.
    const std::string word_char = "[^" + c.space + "'\"`,;&|<>(){}\\[\\]]";
    b.add("(" + name + ")=\\[REDACTED\\](" + word_char + "*[A-Za-z0-9]" + word_char + "*['\"]?)",
          Kind::named, 2, true);
    r->after_marker = b.build();
  }
  {
    // Secrets of configuration formats that a name alone does not show.
    Builder b(options);
    const std::string& sq = f.sq;
    const std::string env_name = "[\"']?([A-Za-z_][A-Za-z0-9_.-]*)[\"']?";
    const std::string yaml_value = "(" + dq + "|" + sq + "|[^" + c.space +
                                   "#'\"\\[{|>&*!%@`][^\\n\\[]*?)" + h + "*(?:" + h +
                                   "#[^\\n\\[]*)?(?m:$)";
    // A Kubernetes or ECS environment entry: "- name: X" with "value: Y" on the next line at the
    // same column (either first), or the "name" and "value" members of one JSON object.
    b.add("(?m:^)([ \\t]*(?:-[ \\t]+)?)name" + h + "*:" + h + "*" + env_name + h +
              "*\\n([ \\t]*)value" + h + "*:" + h + "*" + yaml_value,
          Kind::env_pair, 4, false, "value");
    b.add("(?m:^)([ \\t]*(?:-[ \\t]+)?)value" + h + "*:" + h + "*" + yaml_value +
              "\\n([ \\t]*)name" + h + "*:" + h + "*" + env_name + h + "*(?m:$)",
          Kind::env_pair_reversed, 4, false, "name");
    b.add("\"name\"" + h + "*:" + h + "*\"([A-Za-z_][A-Za-z0-9_.-]*)\"" + h + "*," + s +
              "*\"value\"" + h + "*:" + h + "*(" + dq + ")",
          Kind::named, 2, true, "\"value\"");
    // A Terraform variable block: its name and the rest of its first line (the block by hand).
    b.add("(?m:^)([ \\t]*)variable" + h + "+\"([^\"\\n]*)\"" + h + "*\\{([^\\n]*)",
          Kind::tf_variable, 3, false, "variable");
    // A network device's password or key with its type ("password 0 x", "secret 5 $1$...", type 7
    // being a reversible encoding), after the words of a command that takes one; the line ends
    // there or names what the key is for.
    const std::string device_command =
        "(?:enable|username" + h + "+" + ns + "+(?:" + h + "+privilege" + h + "+[0-9]+)?(?:" + h +
        "+algorithm-type" + h + "+" + ns + "+)?|(?:tacacs|radius)-server(?:" + h + "+host" + h +
        "+" + ns + "+)?|neighbor" + h + "+" + ns + "+|ip" + h + "+ospf(?:" + h +
        "+message-digest-key" + h + "+[0-9]+)?|crypto" + h + "+isakmp)";
    b.add("(?m:^)" + h + "*(?:" + device_command + h +
              "+)?(?:password|secret|key|key-string|authentication-key|md5)(?:" + h + "+level" + h +
              "+[0-9]{1,2})?" + h + "+[05-9]" + h + "+(" + ns + "+)(?:" + h + "*(?m:$)|" + h +
              "+(?:role|address|hostname)" + h + ")",
          Kind::values, 1);
    // Its SNMP communities (after the device's prompt too, and Junos's "set snmp community") and
    // SNMPv3 users' passwords.
    const std::string device_prompt =
        "(?:[A-Za-z0-9_.@-]+(?:\\([A-Za-z0-9_-]+\\))?[#>%]" + h + "*)?";
    b.add("(?m:^)" + h + "*" + device_prompt + "snmp-server" + h + "+community" + h + "+(" + ns +
              "+)",
          Kind::values, 1, false, "snmp-server");
    b.add("(?m:^)" + h + "*" + device_prompt + "set" + h + "+snmp" + h + "+community" + h + "+(" +
              ns + "+)",
          Kind::values, 1, false, "snmp");
    b.add("(?m:^)" + h + "*snmp-server" + h + "+user" + h + "+" + ns + "+" + h + "+" + ns +
              "+(?:" + h + "+remote" + h + "+" + ns + "+(?:" + h + "+udp-port" + h + "+[0-9]+)?)?" +
              h + "+v3(?:" + h + "+encrypted)?" + h + "+auth" + h + "+(?:md5|sha[0-9-]*)" + h +
              "+(" + ns + "+)(?:" + h + "+priv" + h + "+(?:des|3des|aes(?:" + h + "+[0-9]{3})?)" +
              h + "+(" + ns + "+))?",
          Kind::values, 2, false, "snmp-server");
    // Net-SNMP's agent: "rocommunity COMMUNITY [SOURCE [OID]]" (and rw, and the IPv6 forms), and
    // "com2sec [-Cn CONTEXT] NAME SOURCE COMMUNITY"; also as grep prints them, after the file's
    // name (and the line's number).
    const std::string grep_file = "(?:[^" + c.space + ":]+:(?:[0-9]+:)?)?";
    b.add("(?m:^)" + h + "*" + grep_file + "(?:ro|rw)community6?" + h + "+(" + ns + "+)",
          Kind::values, 1, false, "community");
    b.add("(?m:^)" + h + "*" + grep_file + "com2sec6?(?:" + h + "+-Cn" + h + "+" + ns + "+)?" + h +
              "+" + ns + "+" + h + "+" + ns + "+" + h + "+(" + ns + "+)",
          Kind::values, 1, false, "com2sec");
    // The LDAP bind password of nslcd, pam_ldap and libnss-ldap, and slapd's rootpw: one word
    // after the keyword (a line of prose about it has more).
    b.add(
        "(?m:^)" + h + "*" + grep_file + "(?:bindpw|rootpw)" + h + "+(" + ns + "+)" + h + "*(?m:$)",
        Kind::values, 1, false, "pw");
    // pppd's chap-secrets and pap-secrets: "client server secret addresses...". With addresses
    // after the secret, the server a "*" or quoted, or the secret quoted; with any server and
    // secret, a "*" for the addresses.
    const std::string chap_word = "(?:\"[^\"\\n]*\"|[^\"#*" + c.space + "-]" + ns + "*)";
    const std::string chap_secret = "(?:\"([^\"\\n]*)\"|([^\"" + c.space + "]" + ns + "*))";
    const std::string chap_address = "(?:\\*|-|\"[^\"\\n]*\"|[0-9A-Fa-f][0-9A-Fa-f.:/]*)";
    b.add("(?m:^)" + h + "*" + chap_word + h + "+(?:\\*|\"[^\"\\n]*\")" + h + "+" + chap_secret +
              "(?:" + h + "+" + chap_address + ")+" + h + "*(?m:$)",
          Kind::values, 2);
    b.add("(?m:^)" + h + "*" + chap_word + h + "+" + chap_word + h + "+\"([^\"\\n]*)\"(?:" + h +
              "+" + chap_address + ")+" + h + "*(?m:$)",
          Kind::values, 1);
    b.add("(?m:^)" + h + "*" + chap_word + h + "+" + chap_word + h + "+" + chap_secret + h +
              "+\\*" + h + "*(?m:$)",
          Kind::values, 2);
    // HAProxy's user list.
    b.add("(?m:^)" + h + "*user" + h + "+" + ns + "+" + h + "+insecure-password" + h +
              "+(\"[^\"\\n]*\"|'[^'\\n]*'|[^" + c.space + "'\"]" + ns + "*)",
          Kind::values, 1, false, "insecure-password");
    // HAProxy's statistics page: "stats auth user:password".
    b.add("(?m:^)" + h + "*stats" + h + "+auth" + h +
              "+(?:\"[^\":\\n]*:([^\"\\n]*)\"|'[^':\\n]*:([^'\\n]*)'|[^" + c.space + "'\":]+:(" +
              ns + "+))",
          Kind::values, 3, false, "stats");
    // Mail fetchers: fetchmail's entry up to its last "pass" or "password" word, across its
    // indented lines (an entry may name several users, each with a password, on one line or on
    // several; the words are read by hand); fetchmail's "user x password y" on an indented line
    // with the user quoted (HAProxy's user list has "user x password <hash>"), offlineimap's
    // remotepass, mbsync's Pass within the account it belongs to. The entry goes before the
    // "user" line: where both match, the entry is the longer and holds every password.
    const std::string entry_space = "(?:" + h + "|\\n" + h + ")+";
    const std::string entry_password = "(?:" + entry_space + ns + "+)*?" + entry_space +
                                       "pass(?:word)?" + h + "+(?:\"[^\"\\n]*\"|'[^'\\n]*'|[^" +
                                       c.space + "'\"]" + ns + "*)";
    b.add(
        "(?m:^)(" + h + "*(?:poll|skip|defaults)" + entry_password + "(?:" + entry_password + ")*)",
        Kind::fetchmail_entry, 1, false, "pass");
    b.add("(?m:^)(?:" + h + "*(?:poll|skip|defaults)" + h + "[^\\n]*?" + h + "user(?:name)?" + h +
              "+(?:\"[^\"\\n]*\"|'[^'\\n]*'|[^" + c.space + "'\"]+)|" + h + "+user(?:name)?" + h +
              "+(?:\"[^\"\\n]*\"|'[^'\\n]*'))(?:" + h + "+there)?" + h + "+(?:with" + h +
              "+)?pass(?:word)?" + h + "+(?:\"([^\"\\n]*)\"|'([^'\\n]*)'|([^" + c.space + "'\"]" +
              ns + "*))",
          Kind::values, 3, false, "pass");
    b.add("(?m:^)" + h + "*(?i:remotepass)" + h + "*[=:]" + h + "*([^" + c.space + "][^\\n]*?)" +
              h + "*(?m:$)",
          Kind::values, 1);
    b.add("(?m:^)" + h + "*IMAP(?:Account|Store)" + h + "+" + ns + "+" + h +
              "*\\n(?:[^\\n]*\\n){0,12}?" + h + "*Pass" + h +
              "+(?:\"((?:[^\"\\\\\\n]|\\\\.)*)\"|([^" + c.space + "\"]" + ns + "*))" + h +
              "*(?m:$)",
          Kind::values, 2, false, "IMAP");
    // DB2's "connect to DB user U using PASSWORD" (a host variable ":pw" is none).
    b.add(before + "(?i:connect)" + h + "+(?i:to)" + h + "+" + ns + "+" + h + "+(?i:user)" + h +
              "+" + ns + "+" + h + "+(?i:using)" + h + "+(?:'([^'\\n]*)'|\"([^\"\\n]*)\"|([^" +
              c.space + "'\";:][^" + c.space + "'\";]*))",
          Kind::values, 3);
    // Docker's client configuration: a registry's user and password in base64.
    b.add("\"auth\"" + h + "*:" + h + "*(\"[A-Za-z0-9+/]+={0,2}\")", Kind::basic_credentials, 1,
          false, "\"auth\"");
    // WordPress's keys and salts, in its configuration, the image's environment or a .env file.
    const std::string wp_name =
        "(?:WORDPRESS_|WP_)?(?:SECURE_AUTH|AUTH|LOGGED_IN|NONCE)_(?:KEY|SALT)";
    b.add("(?i:define)" + h + "*\\(" + h + "*['\"]" + wp_name + "['\"]" + h + "*," + h + "*(" + dq +
              "|" + sq_escaped + ")",
          Kind::values, 1);
    b.add("(?:^|[^A-Za-z0-9_])" + wp_name + "['\"]?" + h + "*(?:=>|[:=])" + h + "*(" + dq + "|" +
              sq + "|[^" + c.space + "'\"]" + ns + "*)",
          Kind::values, 1);
    r->config_secret = b.build();
    r->terraform_default =
        std::make_unique<RE2>("(?:^|[" + c.space + "{;,])default" + h + "*=" + h +
                                  "*(\"(?:[^\"\\\\\\n]|\\\\.)*\"|[^" + c.space + "\"{\\[<}#,]+)",
                              options);
    r->terraform_sensitive = std::make_unique<RE2>(
        "(?:^|[" + c.space + "{;,])sensitive" + h + "*=" + h + "*true(?:[" + c.space + "};,]|$)",
        options);
    QS_CHECK(r->terraform_default->ok() && r->terraform_sensitive->ok(), "redaction pattern");
  }
  {
    Builder b(options);
    // The mysql clients read a password only glued to its option ("--password=x", "-px"); the
    // next argument is a database.
    b.add(before + "(mysql[a-z]*|mariadb(?:-[a-z]+)?)(?:" + h + "[^\\n;|&]*)?", Kind::skip, 1);
    // Only an option with a word for a secret in its name can name one: the others are not
    // matched at all.
    b.add("(?:^|" + s + ")(--[A-Za-z0-9_-]*" + noun + "[A-Za-z0-9_-]*)(?:" + option_space + "(" +
              separate + ")|=(" + glued + "))",
          Kind::option, 3, true);
    b.add("(?:^|" + s +
              ")(-[a-z0-9_-]*(?:pass|pw|secret|token|credential|psk|key|auth)"
              "[a-z0-9_-]*)(?:" +
              option_space + "(" + separate + ")|=(" + glued + "))",
          Kind::option_single, 3, true);
    b.add("(?:^|" + s + ")/(?i:p|pass|password|pwd|pw):(" + glued + ")", Kind::valued, 1);
    b.add("(?:^|" + s + ")/(?i:rp)" + h + "+(" + separate + ")", Kind::valued, 1);
    r->password_option = b.build();
  }
  {
    Builder b(options);
    const std::string p_clients =
        "(?:mongo[a-z]*|rdesktop|smbmap|crackmapexec|nxc|evil-winrm|(?:docker|podman|buildah|"
        "skopeo|nerdctl|oras|oc|cf)" +
        h + "+login|az(?:" + h + "+acr)?" + h + "+login|helm" + h + "+registry" + h + "+login)";
    const std::string either = "(?:(" + glued + ")|" + h + "+(" + separate + "))";
    // The command name each needs is looked for in a match before its groups are asked for.
    const auto client = [&](const std::string& fragment, int groups, std::string_view needle) {
      b.add(fragment, Kind::option_value, groups, false, needle);
    };
    client(before + "(?:mysql[a-z]*|mariadb(?:-[a-z]+)?)" + h + args + "-p(" + glued + ")", 1,
           "-p");
    client(before + p_clients + h + args + "-p" + either, 2, "-p");
    // A registry's password echoed or printed into the pipe to its standard input (a here-string
    // is the general layer's).
    const std::string registry_login = "(?:docker|podman|buildah|skopeo|nerdctl|oras|oc|cf|helm" +
                                       h + "+registry)" + h + "+login(?:" + h + "[^\\n;|&<]*?)??" +
                                       h + "+--password-stdin";
    const std::string stdin_value =
        "(?:'([^'\\n]*)'|\"((?:[^\"\\\\\\n]|\\\\.)*)\"|([^" + c.space + "'\"|;&<>]+))";
    b.add(before + "(?:echo(?:" + h + "+-[neE]+)*|printf(?:" + h +
              "+(?:'%s[^'\\n]*'|\"%s[^\"\\n]*\"))?)" + h + "+" + stdin_value + h + "*\\|" + h +
              "*(?:sudo" + h + "+)?" + registry_login,
          Kind::valued, 3, false, "--password-stdin");
    // sshpass runs another program, whose own -p (a port) follows it: only its leading options
    // count.
    client(before + "sshpass(?:" + h + "+-" + ns + "*)*?" + h + "+-p" + either, 2, "sshpass");
    client(before + "(?:plink|pscp|psftp)" + h + args + "-pw" + either, 2, "-pw");
    client(before + "redis-cli" + h + args + "-a" + either, 2, "redis-cli");
    client(before + "ldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop)" + h +
               args + "-w" + either,
           2, "ldap");
    client(before + "(?:mosquitto_(?:pub|sub|rr)|sqlcmd|bcp)" + h + args + "-P" + either, 2, "-P");
    client(before + "(?:zip|unzip|zipcloak)" + h + args + "-P" + h + "+(" + separate + ")", 1,
           "zip");
    client(before + "(?:7z|7za|7zr)" + h + args + "-p(" + glued + ")", 1, "7z");
    client(before + "(?:rar|unrar)" + h + args + "-h?p(" + glued + ")", 1, "rar");
    // Both passphrases of one ssh-keygen command (the old and the new).
    client(before + "ssh-keygen" + h + args + "-[NP]" + either + "(?:(?:" + h + "[^\\n;|&]*?)??" +
               h + "+-[NP]" + either + ")?",
           4, "ssh-keygen");
    client(before + "openssl" + h + args + "-k" + h + "+(" + separate + ")", 1, "openssl");
    // lftp's "-u user,password", on its command line or in a script's "open".
    client(before + "(?:lftp|open)" + h + args + "-u" + h +
               "+(?:'[^',\\n]*,([^'\\n]*)'|\"[^\",\\n]*,([^\"\\n]*)\"|[^" + c.space + ",'\"]+,(" +
               tok + "+))",
           3, "-u");
    client(
        before + "etcdctl" + h + args + "--user(?:=|" + h + "+)[^" + c.space + ":]+:(" + tok + "+)",
        1, "etcdctl");
    client(before + "ETCDCTL_USER=[^" + c.space + ":]+:(" + tok + "+)", 1, "ETCDCTL_USER=");
    client(before + "rabbitmqctl" + h + "+(?:add_user|change_password)" + h + "+" + ns + "+" + h +
               "+(" + separate + ")",
           1, "rabbitmqctl");
    client(before + "nmcli" + h + args + "password" + h + "+(" + separate + ")", 1, "nmcli");
    client(before + "wpa_passphrase" + h + "+(?:'[^'\\n]*'|\"[^\"\\n]*\"|" + ns + "+)" + h + "+(" +
               separate + ")",
           1, "wpa_passphrase");
    client(before + "oathtool(?:" + h + "+-" + ns + "+)*" + h + "+([A-Za-z0-9=]{16,})", 1,
           "oathtool");
    client(before + "ngrok" + h + args + "add-authtoken" + h + "+(" + separate + ")", 1, "ngrok");
    client(before + "(?i:net)" + h + "+(?i:use)(?:" + h + "+[^\\n;|&]*?)?" + h + "+(?:\\\\\\\\" +
               ns + "+|/(?i:user):" + ns + "+)" + h + "+([^" + c.space + "/*\"-]" + ns +
               "*|\"[^\"\\n]+\")",
           1, {});
    client(before + "(?i:net)" + h + "+(?i:user)" + h + "+[^" + c.space + "/]" + ns + "*" + h +
               "+([^" + c.space + "/*\"-]" + ns + "*|\"[^\"\\n]+\")",
           1, {});
    b.add("(?:^|" + s + ")(?:-U|--user(?:name)?)(?:" + h + "+|=)['\"]?(?:[^" + c.space +
              "%'\"\\\\]+\\\\)?[^" + c.space + "%'\"]+%([^" + c.space + "'\"]+)",
          Kind::plain, 1, false, "%");
    // PsExec: only its own options, before the command it runs, count.
    client(before + "(?i:psexec(?:64)?|paexec)(?:\\.exe)?(?:" + h + "+(?:\\\\\\\\" + ns + "+|@" +
               ns + "+|-[A-Za-z]+(?:" + h + "+[^" + c.space + "-]" + ns + "*)?))*?" + h + "+-p" +
               h + "+(" + separate + ")",
           1, "-p");
    // An argument before the flags (the image of "docker run ... htpasswd httpd -Bbn").
    const std::string image = "(?:" + h + "+[^" + c.space + "-]" + ns + "*)??";
    b.add(before + "htpasswd" + image + "((?:" + h + "+-[A-Za-z]+(?:" + h + "+[0-9]{1,2})?)+)" + h +
              "+([^" + c.space + "-]" + ns + "*)" + h + "+([^" + c.space + "-]" + ns + "*)(?:" + h +
              "+([^" + c.space + "-]" + ns + "*))?",
          Kind::htpasswd, 4, false, "htpasswd");
    r->client_password = b.build();
  }
  {
    Builder b(options);
    const std::string user_colon = "(?:'[^'" + c.space + ":]*:([^'\\n]+)|\"[^\"" + c.space +
                                   ":]*:((?:[^\"\\\\\\n]|\\\\.)+)|[^" + c.space + "'\":-][^" +
                                   c.space + "'\":]*:(" + tok + "+))";
    b.add(
        before + "curl" + h + args + "(?:-u|-U|--user|--proxy-user)(?:" + h + "+|=)?" + user_colon,
        Kind::plain, 3);
    b.add(
        before + "(?:http|https|httpie)" + h + args + "(?:-a|--auth)(?:" + h + "+|=)" + user_colon,
        Kind::plain, 3);
    r->curl_password = b.build();
  }
  {
    Builder b(options);
    // Cookies as RFC 6265 writes them: name=value pairs, values without white space, quotation
    // marks, commas or semicolons.
    const std::string pair_name = "[^" + c.space + ";'\"=]+";
    const std::string pair_value = "[^" + c.space + ";'\",]*";
    const std::string list =
        pair_name + "=" + pair_value + "(?:;" + h + "*" + pair_name + "=" + pair_value + ")*";
    const std::string sessions =
        "(?i:PHPSESSID|JSESSIONID|ASP\\.NET_SessionId|ASPSESSIONID[A-Z]*|laravel_session"
        "|connect\\.sid|sessionid|_session_id|_[a-z0-9]+_session)";
    b.add("(?:^|[^" + word + "-])(?i:cookie)" + h + "*:" + h + "*(" + list + ")", Kind::cookies, 1);
    b.add("(?:^|[^" + word + "-])(?i:set-cookie)" + h + "*:" + h + "*([^=;" + c.space +
              "'\"]+)=([^;" + c.space + "'\"]*)",
          Kind::cookie, 2, true);
    b.add(before + "curl" + h + args + "(?:-b|--cookie)(?:" + h + "+|=)['\"]?(" + list + ")",
          Kind::cookies, 1);
    b.add(
        "(?m:^)(?:#HttpOnly_)?\\.?[A-Za-z0-9.-]+\\t(?:TRUE|FALSE)\\t[^\\t\\n]*\\t(?:TRUE|FALSE)"
        "\\t[0-9]+\\t([^\\t\\n]+)\\t([^\\t\\n]+)",
        Kind::cookie, 2, true);
    b.add("(?:^|[^" + word + ".])(" + sessions + ")=([^;" + c.space + "&'\"?#]+)", Kind::cookie, 2,
          true);
    r->cookie = b.build();
    r->session_cookie_name = std::make_unique<RE2>(sessions, options);
  }
  {
    Builder b(options);
    // The keys of an Azure storage account, in the lines the listing prints.
    b.add(before + "(?i:az)" + h + "+storage" + h + "+account" + h + "+keys" + h +
              "+list([^\\n]*(?:\\n[^\\n]*){1,12})",
          Kind::storage_keys, 1);
    b.add("(?i:temporary password is generated for)" + h + "+" + ns + "+" + h + "*:" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:password for the)" + h + "+" + ns + "+" + h + "+(?i:user)[^\\n]*:" + h + "*\\n" + h +
              "*(" + ns + "+)",
          Kind::plain, 1);
    // Jenkins, also in a container's log with its name before each line.
    b.add("(?i:following password to proceed to installation):?(?:" + h + "*\\n(?:[" + word +
              ".-]+" + h + "*\\|)?)+" + h + "*([0-9a-fA-F]{32})",
          Kind::plain, 1);
    b.add("(?i:reset-password)[^\\n]*\\n(?:[^\\n]*\\n){0,8}?[^\\n]*(?i:new value):" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:argocd)" + h + "+(?i:admin)" + h + "+(?i:initial-password)[^\\n]*\\n" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:jsonpath)=['\"]?\\{\\.data\\.([" + word + ".\\\\-]+)\\}['\"]?[^\\n]*\\|" + h +
              "*base64" + h + "+(?:-d|--decode|-D)[^\\n]*\\n" + h + "*(" + ns + "+)",
          Kind::named, 2, true);
    b.add(before + "(?:nmcli(?:" + h + "+-[a-z])*" + h + "+-g|vault" + h + "+kv" + h +
              "+get[^\\n]*?" + h + "-field=?)" + h + "*(" + ns + "+)[^\\n]*\\n" + h + "*(" + ns +
              "+)",
          Kind::named, 2, true);
    // A password store's command run, not named in a configuration's quoted command line
    // (mbsync's PassCmd "pass show x").
    b.add("(?:^|[^" + word + "\"'])(?:secret-tool" + h + "+lookup|pass" + h + "+show|gopass" + h +
              "+show|op" + h + "+read|security" + h +
              "+find-(?:generic|internet)-password[^\\n]*?" + h + "-w)" + h + "[^\\n]*\\n" + h +
              "*(" + ns + "+)",
          Kind::plain, 1);
    // A file of a checksum holds a public digest, whatever the file it sums is called.
    b.add(before + "(?:cat|head|tail|more|less|type|bat|batcat|Get-Content|gc)(?:" + h + "+-" + ns +
              "+)*" + h + "+['\"]?([^" + c.space +
              "'\"]+\\.(?i:md5|sha1|sha224|sha256|sha384|sha512|b2)(?i:sum)?)['\"]?" + h + "*\\n" +
              h + "*[0-9A-Fa-f]{32,128}" + h + "*(?:\\n|$)",
          Kind::skip, 1);
    b.add(before + "(?:cat|head|tail|more|less|type|bat|batcat|Get-Content|gc)(?:" + h + "+-" + ns +
              "+)*" + h + "+['\"]?([^" + c.space + "'\"]+)['\"]?" + h + "*\\n" + h + "*([^" +
              c.space + "\\[#{<=:][^" + c.space + "=:]*)" + h + "*(?:\\n|$)",
          Kind::printed_file, 2, true);
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h +
              "+('[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\">]+)" + h + "*>>?" + h + "*([^" +
              c.space + ";|&]+)",
          Kind::printed_into, 2, true);
    r->printed_secret = b.build();
  }
  r->storage_key = std::make_unique<RE2>(
      "(?:^|[^A-Za-z0-9+/])([A-Za-z0-9+/]{86}==)(?:[^A-Za-z0-9+/=]|$)", options);
}

// A cookie that signs a person in: a session, its id, a token, an authentication; not one being
// deleted.
bool session_cookie(const AddedRules& rules, std::string_view name, std::string_view value) {
  // The value a server sends to delete a cookie (PHP's, and many after it), no session's.
  if (value == "deleted") return false;
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *rules.session_cookie_name))
    return true;
  std::string low(name.size(), ' ');
  std::transform(name.begin(), name.end(), low.begin(), to_lower);
  for (std::string_view w : {"sess", "sid", "token", "auth", "jwt", "remember"})
    if (low.find(w) != std::string::npos) return true;
  return secret_name(name, value);
}

// The session cookies' value spans of a "name=value; name=value" list that starts at `at`.
void cookie_values(const AddedRules& rules, std::string_view list, std::size_t at,
                   std::vector<Span>& out) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t end = list.find(';', i);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view pair = list.substr(i, end - i);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      const std::size_t vs = eq + 1;
      std::size_t ve = pair.size();
      while (ve > vs && (pair[ve - 1] == ' ' || pair[ve - 1] == '\t')) --ve;
      if (ve > vs && session_cookie(rules, trimmed(pair.substr(0, eq)), pair.substr(vs, ve - vs)))
        out.push_back({at + i + vs, at + i + ve});
    }
    i = end + 1;
  }
}

// Every storage account key in the lines a listing of them printed.
void storage_account_keys(const AddedRules& rules, std::string_view text, re2::StringPiece listing,
                          std::vector<Span>& out) {
  re2::StringPiece rest = listing;
  re2::StringPiece key;
  while (RE2::FindAndConsume(&rest, *rules.storage_key, &key))
    out.push_back({static_cast<std::size_t>(key.data() - text.data()),
                   static_cast<std::size_t>(key.data() - text.data()) + key.size()});
}

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool ascii_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_name_char(char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-'; }

re2::StringPiece piece(std::string_view text, std::size_t a, std::size_t b) {
  return re2::StringPiece(text.data() + a, b - a);
}

std::size_t skip_spaces(std::string_view text, std::size_t i, std::size_t e) {
  while (i < e && ascii_space(text[i])) ++i;
  return i;
}

// A value as the patterns read one, when it is one for certain: no white space, ",", ";", "&" or
// "}" in it, and no "[" first. Quoted values and markers with spaces in them are left to RE2.
bool plain_value(std::string_view text, std::size_t v, std::size_t e) {
  const auto ends_value = [](char c) {
    return ascii_white(c) || c == ',' || c == ';' || c == '&' || c == '}';
  };
  if (v >= e || ends_value(text[v]) || text[v] == '[') return false;
  return std::none_of(text.begin() + static_cast<std::ptrdiff_t>(v + 1),
                      text.begin() + static_cast<std::ptrdiff_t>(e), ends_value);
}

// ["']?(name)(?:["']\]?)? spaces: the name a match opens with, and where its separator is
// looked for. None when there is no name, or a quotation mark opened before it is not closed
// after it (a name and value quoted together, which RE2 reads).
std::optional<std::size_t> quoted_name(std::string_view text, std::size_t s, std::size_t e,
                                       std::size_t& name_start, std::size_t& name_end) {
  std::size_t i = s;
  const bool opened = i < e && is_quote(text[i]);
  if (opened) ++i;
  name_start = i;
  while (i < e && ascii_name_char(text[i])) ++i;
  name_end = i;
  if (name_end == name_start || (opened && (i >= e || !is_quote(text[i])))) return std::nullopt;
  if (i < e && is_quote(text[i])) {
    ++i;
    if (i < e && text[i] == ']') ++i;
  }
  return skip_spaces(text, i, e);
}

// ["']?(name)(?:["']\]?)? spaces (":=" | "=>" | ":" | "=") spaces (value), a name from the broad
// list and its value. The first separator written is the one RE2 takes when a value follows it;
// when none does (RE2 would try a shorter separator, "=" of "=>"), RE2 reads the match.
bool assignment_groups(std::string_view text, std::size_t s, std::size_t e, re2::StringPiece& name,
                       re2::StringPiece& value) {
  std::size_t name_start = 0;
  std::size_t name_end = 0;
  const auto at = quoted_name(text, s, e, name_start, name_end);
  if (!at) return false;
  const std::size_t i = *at;
  for (std::string_view separator : {":=", "=>", ":", "="}) {
    if (text.substr(i, std::min(separator.size(), e - i)) != separator) continue;
    const std::size_t v = skip_spaces(text, i + separator.size(), e);
    if (!plain_value(text, v, e)) return false;
    name = piece(text, name_start, name_end);
    value = piece(text, v, e);
    return true;
  }
  return false;
}

// The two label lines: the context rules' "name: value" (white space after the colon), and the
// broad list's, which also takes "name = value" and a value right after the colon.
enum class LabelLine { context, broad };

// A label's line whose label is one word at the start of the line (no list hyphen, no words
// before it, no number or "is" after it): the name, and the value up to the white space and
// comment before the end of the line.
bool label_line_groups(std::string_view text, std::size_t s, std::size_t e, LabelLine form,
                       re2::StringPiece& name, re2::StringPiece& value) {
  const bool broad = form == LabelLine::broad;
  const std::size_t name_start = skip_spaces(text, s, e);
  if (name_start >= e || text[name_start] == '-') return false;
  std::size_t i = name_start;
  while (i < e && ascii_name_char(text[i])) ++i;
  const std::size_t name_end = i;
  if (name_end == name_start) return false;
  i = skip_spaces(text, i, e);
  if (i >= e || !(text[i] == ':' || (broad && text[i] == '=' && i > name_end))) return false;
  ++i;
  const std::size_t v = skip_spaces(text, i, e);
  if (v >= e || (!broad && v == i)) return false;
  // The value is as short as it can be: it ends before the first run of spaces or tabs that
  // ends the line or starts a comment ("#").
  std::size_t end = v + 1;
  while (end < e) {
    if (!ascii_space(text[end])) {
      ++end;
      continue;
    }
    const std::size_t after = skip_spaces(text, end, e);
    if (after == e || text[after] == '#') break;
    end = after;
  }
  name = piece(text, name_start, name_end);
  value = piece(text, v, end);
  return true;
}

}  // namespace

// The groups of a match of the two rules that can match every few bytes (assignments, options),
// read by hand from its bounds in ASCII text: cheaper than asking RE2 for them, and the same.
// False when the match is not of a shape read here; RE2 is asked then.

bool hand_groups(Rule rule, std::string_view text, std::size_t s, std::size_t e,
                 std::vector<re2::StringPiece>& sub) {
  if (rule == Rule::secret_name) {
    // ["']?(name)(?:["']\]?)? spaces (":=" | "=>" | ":" | "=") spaces (value). A match that
    // opens with a quotation mark not closed after the name may be a name and value quoted
    // together: RE2 reads that one.
    std::size_t name_start = 0;
    std::size_t name_end = 0;
    const auto at = quoted_name(text, s, e, name_start, name_end);
    if (!at || *at >= e) return false;
    const std::size_t i = *at;
    std::size_t value = std::string_view::npos;
    for (std::string_view separator : {":=", "=>", ":", "="}) {
      if (text.substr(i, separator.size()) != separator) continue;
      const std::size_t v = skip_spaces(text, i + separator.size(), e);
      if (v < e) {
        value = v;
        break;
      }
    }
    if (value == std::string_view::npos) return false;
    sub[5] = piece(text, name_start, name_end);  // the third alternative: "name = value"
    sub[6] = piece(text, value, e);
    return true;
  }
  if (rule == Rule::password_option) {
    std::size_t i = s;
    if (i < e && ascii_white(text[i]) && i + 1 < e && (text[i + 1] == '-' || text[i + 1] == '/'))
      ++i;
    if (i + 1 < e && text[i] == '-') {
      const int name_group = text[i + 1] == '-' ? 2 : 5;
      std::size_t n = i;
      while (n < e && (ascii_alnum(text[n]) || text[n] == '_' || text[n] == '-')) ++n;
      if (n >= e) return false;
      sub[static_cast<std::size_t>(name_group)] = piece(text, i, n);
      if (text[n] == '=') {
        if (n + 1 >= e) return false;
        sub[static_cast<std::size_t>(name_group + 2)] = piece(text, n + 1, e);
        return true;
      }
      if (!ascii_space(text[n])) return false;
      std::size_t v = skip_spaces(text, n, e);
      if (v + 1 < e && text[v] == '\\' && text[v + 1] == '\n') v = skip_spaces(text, v + 2, e);
      if (v >= e) return false;
      sub[static_cast<std::size_t>(name_group + 1)] = piece(text, v, e);
      return true;
    }
    return false;  // the switches and the skipped clients: RE2 reads them
  }
  return false;
}

bool hand_alternative(ByHand reader, std::string_view text, std::size_t s, std::size_t e,
                      std::vector<re2::StringPiece>& groups) {
  switch (reader) {
    case ByHand::label:
      return label_line_groups(text, s, e, LabelLine::context, groups[1], groups[2]);
    case ByHand::broad_label:
      return label_line_groups(text, s, e, LabelLine::broad, groups[1], groups[2]);
    case ByHand::broad_assignment:
      return assignment_groups(text, s, e, groups[1], groups[2]);
    case ByHand::query_parameter: {
      // "?name=value": a name holds no "=", so the first one after it separates the two.
      const std::size_t equals = text.substr(0, e).find('=', s + 1);
      if (equals == std::string_view::npos || equals == s + 1 || equals + 1 >= e) return false;
      groups[1] = piece(text, s + 1, equals);
      groups[2] = piece(text, equals + 1, e);
      return true;
    }
    case ByHand::url_rest: {
      // A scheme holds no ":", so the first one starts "://".
      const std::size_t colon = text.substr(0, e).find(':', s);
      if (colon == std::string_view::npos || colon + 3 >= e) return false;
      groups[1] = piece(text, colon + 3, e);
      return true;
    }
    case ByHand::whole:
      groups[1] = piece(text, s, e);
      return true;
    case ByHand::none:
      return false;
  }
  return false;
}

// ---- Configuration formats ------------------------------------------------------------------

// The default of a Terraform variable whose block starts at `body` (the rest of its first line,
// which ends at `line_end`) and runs over the lines indented deeper than the variable: masked
// when the variable's name says secret or the block says sensitive. The search goes on after
// the block, so that each block is read once.
void terraform_default(const AddedRules& rules, std::string_view text, std::size_t indent,
                       std::string_view name, std::size_t body, std::size_t line_end,
                       std::vector<Span>& out, std::size_t& resume) {
  std::size_t end = line_end;
  if (end < text.size()) {
    const std::size_t deeper = block_end(text, end + 1, indent);
    if (deeper > end + 1) end = deeper;
  }
  resume = end;
  const re2::StringPiece block(text.data() + body, end - body);
  re2::StringPiece value;
  if (!RE2::PartialMatch(block, *rules.terraform_default, &value)) return;
  const std::string_view v(value.data(), value.size());
  if ((secret_name(name, v) || RE2::PartialMatch(block, *rules.terraform_sensitive)) &&
      !ordinary_value(v)) {
    const auto at = static_cast<std::size_t>(value.data() - text.data());
    out.push_back({at, at + value.size()});
  }
}

// Base64 of "user:password", as Docker keeps a registry's credentials: padded, and printable
// text with a colon after its first character.
// fetchmail splits an entry into words between white space; a quoted string is one word, and "#"
// starts a comment. The word after "pass" or "password" is a password; the word after a keyword
// that takes one ("user pass", "auth password") is that keyword's own.
void fetchmail_passwords(std::string_view text, std::size_t start, std::size_t end,
                         std::vector<Span>& out) {
  static constexpr std::array<std::string_view, 5> kTakesWord = {"user", "username", "is", "to",
                                                                 "auth"};
  enum class Next { keyword, password, word } next = Next::keyword;
  for (std::size_t i = start; i < end;) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < end && text[i] != '\n') ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t value = i, value_end = 0;
    if (c == '"' || c == '\'') {
      while (j < end && text[j] != c && text[j] != '\n') ++j;
      if (j < end && text[j] == c) {
        value = i + 1;
        value_end = j++;
      }
    }
    if (value_end == 0) {
      // No closing quotation mark on the line: a word like any other.
      j = i + 1;
      while (j < end && text[j] != ' ' && text[j] != '\t' && text[j] != '\n' && text[j] != '\r')
        ++j;
      value = i;
      value_end = j;
    }
    const std::string_view word = text.substr(value, value_end - value);
    if (next == Next::password && !ordinary_value(word)) out.push_back({value, value_end});
    const bool bare = value == i;
    if (next != Next::keyword || !bare)
      next = Next::keyword;
    else if (word == "pass" || word == "password")
      next = Next::password;
    else if (one_of(word, kTakesWord))
      next = Next::word;
    i = j;
  }
}

bool basic_credentials(std::string_view v) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (v.size() % 4 != 0) return false;
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  std::uint32_t bits = 0;
  int count = 0;
  bool first = true;
  bool colon = false;
  for (const char c : v) {
    const std::size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return false;
    bits = ((bits << 6) | static_cast<std::uint32_t>(digit)) & 0xFFFF;
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const std::uint32_t byte = (bits >> count) & 0xFF;
    if (byte < 0x20 || byte > 0x7E) return false;
    colon = colon || (byte == ':' && !first);
    first = false;
  }
  return colon;
}

// The value of "-p" in any command. A shell and the terminal that count a prompt's emoji
// differently draw a command a column off after a resize, and what shows is the command with its
// name garbled ("sshpas -p 'x'", "true mysql --px"): the password is whole, yet no client rule
// names the command. Most commands' -p is something else (a port, a parent directory, a profile,
// a patch level), so only a value that looks like a random password is masked: glued to the
// option or quoted as the next argument, 8 or more printable ASCII characters with no white
// space, with lower case, upper case and digits changing between them often. A separate argument
// that is not quoted stays (ports, profile names, paths), as does a glued "name=value" (a long
// option of its own).
namespace {

bool shell_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool shell_operator(char c) {
  return std::string_view(";|&<>()`").find(c) != std::string_view::npos;
}

// Where an unquoted shell word ends: white space or an operator, or the end of the text.
bool shell_word_end(std::string_view text, std::size_t i) {
  return i == text.size() || shell_blank(text[i]) || (shell_operator(text[i]) && text[i] != '(');
}

bool printable_ascii(char c) { return c >= '!' && c <= '~'; }

bool random_password(std::string_view v) {
  return v.size() >= 8 && classes_of(v).all() && changes_often(v);
}

bool option_name_first(std::string_view v) {
  const std::size_t eq = v.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return ascii_lower(c) || c == '-'; });
}

}  // namespace

bool find_p_option(std::string_view text, std::size_t from, Span& m) {
  for (std::size_t at = text.find('-', from); at != std::string_view::npos;
       at = text.find('-', at + 1)) {
    if (at > 0 && !shell_blank(text[at - 1])) continue;
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size() || text[i] != 'p') continue;
    ++i;
    std::size_t start = i, end = i;
    if (i < text.size() && printable_ascii(text[i]) && text[i] != '\'' && text[i] != '"' &&
        !shell_operator(text[i])) {
      // Glued: "-px".
      while (end < text.size() && printable_ascii(text[end]) && text[end] != '\'' &&
             text[end] != '"' && !shell_operator(text[end]))
        ++end;
      count_read(end - at);
      const std::string_view value = text.substr(start, end - start);
      if (!shell_word_end(text, end) || option_name_first(value) || !random_password(value))
        continue;
    } else {
      // Quoted as the next argument: "-p 'x'", "-p \"x\"".
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i == start || i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
      const char quote = text[i];
      start = i;
      std::size_t open = i + 1;
      // An empty quoted part first ("-p ''x'"): a line editor's redraw a column off shows the
      // opening quotation mark twice.
      if (open + 1 < text.size() && text[open] == quote && text[open + 1] != quote &&
          printable_ascii(text[open + 1]))
        ++open;
      end = open;
      while (end < text.size() && printable_ascii(text[end]) && text[end] != quote) ++end;
      count_read(end - at);
      if (end >= text.size() || text[end] != quote || !shell_word_end(text, end + 1) ||
          !random_password(text.substr(open, end - open)))
        continue;
      ++end;
    }
    m = {start, end};
    return true;
  }
  count_read(text.size() - from);
  return false;
}

}  // namespace terminal::context_redaction::detail
