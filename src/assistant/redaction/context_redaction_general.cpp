// The general layer, for what no rule before it knows by its form. It runs after them, so that
// what they masked is already a marker here, and decides as follows:
//  - tools' command lines (ipmitool, snmp*, gh secret set, openssl passwd, chpasswd, sudo -S,
//    vncpasswd, OpenLDAP's and Samba's password tools, impacket, a here-string, here-document or
//    echo fed to a command that reads a password), read word by word: the values of the tool's
//    secret flags, or its arguments; PowerShell's ConvertTo-SecureString of plain text; Redis's
//    AUTH, HELLO ... AUTH, CONFIG SET of a password and ACL passwords; the passwords of an ftp
//    script (a here-document or a string piped to ftp) and of a protocol transcript; what an
//    expect script sends after a prompt for a password;
//  - secrets known by their context: a recovery phrase of 12 to 24 words after its label (in
//    lower case, capitalised, in capitals, numbered, with numbers between them as a table has
//    them, or as a list in brackets), the credentials of an Authorization header written without
//    a colon (server configuration), the body of a static or secret key in armour;
//  - a name from a broad list of words for a secret (abbreviations, other languages, words in
//    other scripts anywhere in the name, or at its end for the few that also name other things),
//    read with full-width forms, mathematical letters, small capitals and lookalike letters
//    folded to ASCII and the marks on Latin letters dropped (context_redaction_lookalikes.cpp),
//    before any separator: ":" or "=" (a label's value runs to the end of its line), a query
//    string's "=", or white space on a configuration line (when the name is a configuration name
//    or the value has a digit, a sign or an inner capital);
//  - the rest of a value an earlier rule cut short: a label's line, a YAML block indented under
//    its key, a TOML triple-quoted string, a shell word made of several quoted parts, an ODBC
//    value in braces, what an expect script sends where the prompt's quotation marks were taken
//    for a value.
// Its last rule, bare tokens of high randomness, is in context_redaction_random_tokens.cpp.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/ascii.h"
#include "core/result.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context_redaction::detail {

void build_general_rules(AddedRules& rules, const RE2::Options& options, const Classes& c,
                         const Fragments& f) {
  AddedRules* const r = &rules;
  const std::string& before = f.before;
  const std::string& ns = f.ns;
  const std::string& h = f.h;
  const std::string& word = f.word;
  const std::string& value = f.value;
  const std::string& line_value = f.line_value;
  const std::string& label = f.label;

  {
    Builder b(options);
    // The rest of a command: up to the end of its line (a line continuation goes on), a pipe or
    // a list.
    const std::string rest = "((?:[^\\n;|&\\\\]|\\\\[^\\n]|\\\\\\n)*)";
    // Samba's and OpenLDAP's tools told to read a password from their input.
    const std::string stdin_tools = "smbpasswd(?:" + h + "+-[A-Za-z]+)*" + h +
                                    "+-[A-Za-z]*s|pdbedit(?:" + h + "+[^\\n|;&<]*?)?" + h +
                                    "+(?:-[A-Za-z]*t|--password-from-stdin)|ldap[a-z]+" + h +
                                    "[^\\n|;&<]*?-y" + h + "*/dev/stdin";
    // A command that reads a password from its input.
    const std::string consumer =
        "(?:sudo(?:" + h + "+-[A-Za-z]+)*" + h +
        "+-[A-Za-z]*S|passwd|chpasswd|kinit|cryptsetup|(?:tiger)?vncpasswd|"
        "--password-stdin|--passphrase-stdin|-passin" +
        h + "+stdin|" + stdin_tools + ")";
    // What reads a password piped to it.
    const std::string piped = "(?:sudo(?:" + h + "+-[A-Za-z]+)*" + h +
                              "+-[A-Za-z]*S|(?:tiger)?vncpasswd|(?:sudo(?:" + h + "+-[A-Za-z]+)*" +
                              h + "+)?(?:" + stdin_tools + "|passwd(?:" + h + "+[^\\n|;&]*?)?" + h +
                              "+--stdin|kinit))";
    const std::string argument = "'[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"|]+";
    // An argument that is no option, redirection or end of command.
    const std::string word_argument =
        "('[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"<>|;&-]" + ns + "*)";
    const std::string any_argument = "('[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"]+)";
    b.add(before + "ipmitool" + rest, Kind::tool_flags, 1).with_flags("-P -k -y");
    b.add(before +
              "snmp(?:walk|get|getnext|bulkwalk|bulkget|set|table|trap|inform|df|status|netstat"
              "|delta|test)" +
              rest,
          Kind::tool_flags, 1)
        .with_flags("-A -X -c");
    b.add(before + "gh" + h + "+secret" + h + "+set" + rest, Kind::tool_flags, 1)
        .with_flags("--body -b");
    b.add(before + "openssl" + h + "+passwd" + rest, Kind::positional, 1);
    // An object-storage client's alias given its keys: "mc alias set NAME URL ACCESS SECRET" (the
    // access key names the account, the secret key is its password).
    const std::string mc_option =
        "(?:" + h + "+--(?:api|path)(?:=|" + h + "+)" + ns + "+|" + h + "+--insecure)*";
    b.add(before + "(?:mc|mcli)" + h + "+(?:alias" + h + "+set|config" + h + "+host" + h + "+add)" +
              mc_option + "(?:" + h + "+[^" + c.space + "-]" + ns + "*){3}" + h +
              "+(?:'([^'\\n]*)'|\"([^\"\\n]*)\"|([^" + c.space + "'\"-]" + ns + "*))",
          Kind::option_value, 3);
    // Two echoes in a subshell piped to a tool that reads a password twice; before the single
    // echo, which would take the subshell's last word for its argument.
    const std::string echoed = "('[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"|;)]+)";
    b.add("\\(" + h + "*(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h + "+" + echoed + h + "*;" +
              h + "*(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h + "+" + echoed + h + "*\\)" + h +
              "*\\|" + h + "*" + piped,
          Kind::option_value, 2);
    // "echo 'user:password' | chpasswd"
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h +
              "+(?:'[^'\\n:]*:([^'\\n]*)'|\"[^\"\\n:]*:([^\"\\n]*)\"|[^" + c.space + "'\":|]+:([^" +
              c.space + "'\"|]+))" + h + "*\\|" + h + "*(?:sudo(?:" + h + "+-" + ns + "+)*" + h +
              "+)?chpasswd",
          Kind::plain, 3);
    // "echo password | sudo -S ...", "... | vncpasswd -f", "... | smbpasswd -s": the last
    // argument (printf's first is its format)
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*(?:" + h + "+(?:" + argument + "))*?" +
              h + "+(" + argument + ")" + h + "*\\|" + h + "*" + piped,
          Kind::option_value, 1);
    // A here-string or a here-document fed to a command that reads a password.
    b.add(before + consumer + "[^\\n]*?<<<" + h + "*('[^'\\n]*'|\"[^\"\\n]*\"|" + ns + "+)",
          Kind::option_value, 1);
    b.add(
        before + consumer + "[^\\n]*?<<-?" + h + "*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?[^\\n]*\\n",
        Kind::heredoc, 1);
    // OpenLDAP's password tools: the old and new passwords, the password to hash, a password file
    // made of an echo.
    b.add(before + "ldappasswd" + rest, Kind::tool_flags, 1).with_flags("-a -s");
    b.add(before + "slappasswd" + rest, Kind::tool_flags, 1).with_flags("-s");
    b.add(before + "ldap[a-z]+" + h + "[^\\n|;&]*?-y" + h + "*<\\(" + h +
              "*(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*(?:" + h + "+(?:" + argument + "))*?" + h +
              "+(" + argument + ")" + h + "*\\)",
          Kind::option_value, 1);
    // Samba's tools: smbclient's password after its service, "net rpc password user password",
    // rpcclient's commands that set one, impacket's targets and hashes.
    b.add(
        before + "smbclient" + h + f.args + "(?://|\\\\\\\\)" + ns + "+" + h + "+" + word_argument,
        Kind::option_value, 1, false, "smbclient");
    b.add(before + "net" + h + "+(?:rpc|ads)" + h + "+(?:user" + h + "+(?:password|add)|password)" +
              h + "+[^" + c.space + "-]" + ns + "*" + h + "+" + word_argument,
          Kind::option_value, 1);
    b.add(before + "setuserinfo2?" + h + "+" + ns + "+" + h + "+2[345]" + h + "+" + any_argument,
          Kind::option_value, 1);
    b.add(before + "chgpasswd[23]?" + h + "+" + ns + "+" + h + "+" + any_argument + h + "+" +
              any_argument,
          Kind::option_value, 2);
    const std::string impacket =
        "(?:impacket-[A-Za-z]+|(?:smbclient|psexec|smbexec|wmiexec|atexec|dcomexec|secretsdump"
        "|lookupsid|samrdump|services|reg|rpcdump|mssqlclient|GetUserSPNs|GetNPUsers|GetADUsers"
        "|getTGT|getST|addcomputer|changepasswd)\\.py)";
    b.add(before + impacket + h + f.args + "['\"]?(?:[^" + c.space + "/'\"@:]+/)?[^" + c.space +
              "/'\"@:]+:([^" + c.space + "'\"]+)@[^" + c.space + "@'\"]+",
          Kind::plain, 1);
    b.add(before + impacket + rest, Kind::tool_flags, 1).with_flags("-hashes -aesKey");
    // PowerShell turning a plain-text string into a secure string, given as its argument (before
    // or after -AsPlainText, which may be shortened to its first letter) or piped.
    const std::string ps_quoted = "'(?:[^'\\n]|'')*'|\"(?:[^\"`\\n]|`.)*\"";
    const std::string ps_string = ps_quoted + "|[^" + c.space + "'\"()|;$-][^" + c.space + "()|;]*";
    const std::string ps_plain = "-(?i:a[a-z]*)";
    const std::string ps_convert = "(?i:convertto-securestring)";
    const std::string ps_flags = "(?:" + h + "+-[A-Za-z]+)*?";
    const std::string ps_named = "(?:-(?i:string)(?::" + h + "*|" + h + "+))?";
    b.add(ps_convert + ps_flags + h + "+" + ps_named + "(" + ps_string + ")" + ps_flags + h + "+" +
              ps_plain,
          Kind::option_value, 1);
    b.add(ps_convert + ps_flags + h + "+" + ps_plain + ps_flags + h + "+" + ps_named + "(" +
              ps_string + ")",
          Kind::option_value, 1);
    b.add("(?:(?i:echo|write-output)" + h + "+(" + ps_string + ")|(" + ps_quoted + "))" + h +
              "*\\|" + h + "*" + ps_convert + ps_flags + h + "+" + ps_plain,
          Kind::option_value, 2);
    // Redis: AUTH with a user name or without, in HELLO, a password set in the configuration,
    // and the passwords of an ACL rule (">password", "<password"), after redis-cli or its prompt.
    const std::string redis = "(?:(?:^|[^" + word + "-])redis-cli(?:" + h + "[^\\n;|&]*?)?" + h +
                              "+|(?:redis|[" + word + ".-]+:[0-9]+(?:\\[[0-9]+\\])?)>" + h + "*)";
    const std::string redis_arg = "(\"[^\"\\n]*\"|'[^'\\n]*'|[^" + c.space + "'\"]" + ns + "*)";
    b.add(redis + "(?i:hello)" + h + "+[0-9]+" + h + "+(?i:auth)" + h + "+" + ns + "+" + h + "+" +
              redis_arg,
          Kind::option_value, 1);
    b.add(redis + "(?i:auth)" + h + "+" + ns + "+" + h + "+" + redis_arg + h + "*(?m:$)",
          Kind::option_value, 1);
    b.add(redis + "(?i:auth)" + h + "+" + redis_arg + h + "*(?m:$)", Kind::option_value, 1);
    b.add(redis + "(?i:config)" + h + "+(?i:set)" + h + "+(?i:requirepass|masterauth)" + h + "+" +
              redis_arg,
          Kind::option_value, 1);
    b.add(redis + "(?i:acl)" + h + "+(?i:setuser)" + h + "+" + ns + "+((?:" + h + "+" + ns + "+)*)",
          Kind::acl_rules, 1);
    // ftp: a here-document or a string piped to it, a raw command, a protocol transcript.
    b.add(before + "(?:p|tn)?ftp(?:" + h + "+[^\\n<|;&]*?)?" + h + "*<<-?" + h +
              "*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?[^\\n]*\\n",
          Kind::ftp_script, 1);
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h +
              "+('[^'\\n]*'|\"(?:[^\"\\\\\\n]|\\\\.)*\")" + h + "*\\|" + h +
              "*(?:p|tn)?ftp(?:$|[^" + word + "-])",
          Kind::ftp_string, 1);
    b.add(before + "(?i:quote|literal)" + h + "+(?i:pass)" + h + "+(" + ns + "+)", Kind::plain, 1);
    b.add("(?m:^)" + h + "*(?:--->|>)?" + h + "*USER" + h + "+" + ns + "+" + h +
              "*\\n(?:[<0-9][^\\n]*\\n)?" + h + "*(?:--->|>)?" + h + "*PASS" + h + "+(" + ns + "+)",
          Kind::plain, 1);
    // An expect script (or Python's pexpect) that sends what a prompt for a password asks: the
    // prompt's pattern within three lines of expect, the send within two lines of it.
    const std::string sent =
        "\"(?:[^\"\\\\\\n]|\\\\.)*\"|'(?:[^'\\\\\\n]|\\\\.)*'|\\{[^}\\n]*\\}|"
        "\\\\\"(?:[^\"\\\\\\n]|\\\\[^\"\\n])*\\\\\"|[^" +
        c.space + "\"'{\\\\;()\\[$][^" + c.space + ";)\\]]*";
    b.add("(?:^|[^" + word +
              "-])(?:exp_)?expect(?:_exact)?[^\\n]*?(?:\\n[^\\n]*?){0,3}?"
              "(?i:assword|passphrase|passcode)[^\\n]*?(?:\\n[^\\n]*?){0,2}?(?:^|[^" +
              word + "-])(?:exp_)?send(?:line)?(?:" + h + "*\\(" + h + "*|(?:" + h + "+-[a-z]+)*" +
              h + "+(?:--" + h + "+)?)(" + sent + ")",
          Kind::sent, 1);
    // Credentials given as a call's literal arguments: a connection's user and password after
    // its URL or DSN (PHP's PDO and mysqli, JDBC), a user and password (.NET's
    // NetworkCredential, Perl's and others' auth(), basic-auth objects, requests' auth tuple),
    // "user:password" encoded for a Basic header, and a Go driver's DSN "user:password@tcp(...)".
    // Only a quoted literal is a secret: a variable or a call names where the password is.
    const std::string literal = "(?:'([^'\\\\\\n]*)'|\"([^\"\\\\\\n]*)\")";
    const std::string call_argument = "(?:'[^'\\n]*'|\"[^\"\\n]*\"|[^,()'\"\\n]+)";
    const std::string next = h + "*," + h + "*";
    b.add("(?:new" + h + "+\\\\?PDO|getConnection|mysqli_connect|new" + h + "+mysqli)" + h +
              "*\\(" + h + "*" + call_argument + next + call_argument + next + literal,
          Kind::option_value, 2);
    b.add("(?:NetworkCredential|(?:->|\\.)auth|(?:HTTP)?(?:Basic|Digest)Auth)" + h + "*\\(" + h +
              "*" + call_argument + next + literal,
          Kind::option_value, 2);
    b.add(before + "auth" + h + "*=" + h + "*[(\\[]" + h + "*(?:'[^'\\n]*'|\"[^\"\\n]*\")" + next +
              literal,
          Kind::option_value, 2);
    b.add(before + "(?:btoa|Buffer\\.from|b64encode|encodebytes|encodeToString)" + h + "*\\(" + h +
              "*b?(?:'[^':\\n]+:([^'\\\\\\n]*)'|\"[^\":\\n]+:([^\"\\\\\\n]*)\")",
          Kind::option_value, 2);
    // A password may begin with a URL escape ("%40"); a format verb ("%s", "%5d") is none.
    b.add(
        "[\"'`][A-Za-z0-9_.-]+:(%[2-7][0-9A-Fa-f][^\"'`\\n@]+|[^%\"'`\\n@][^\"'`\\n@]*)@(?:tcp"
        "|udp|unix)[46]?\\(",
        Kind::option_value, 1);
    r->tool_secret = b.build();
  }
  {
    Builder b(options);
    // The 12 to 24 words of a recovery phrase: all in lower case, all capitalised or all in
    // capitals, with numbers anywhere between them (columns of a table, a row of numbers above a
    // row of words), or each after its number ("1. legal", "2) winner").
    const std::string number = "[0-9]{1,2}[.):]?";
    std::string phrase;
    for (const std::string w : {"[a-z]{3,8}", "[A-Z][a-z]{2,7}", "[A-Z]{3,8}"})
      phrase += (phrase.empty() ? "" : "|") + ("(?:" + number + "[ \\t\\n]+)*(?:" + w) +
                "(?:[ \\t\\n]+" + number + ")*[ \\t\\n]+){11,23}" + w;
    const std::string numbered = number + h + "+(?:[a-z]{3,8}|[A-Z][a-z]{2,7}|[A-Z]{3,8})";
    phrase += "|(?:" + numbered + "[ \\t\\n]+){11,23}" + numbered;
    // A table's heading above the phrase ("#  Word  #  Word").
    const std::string heading_word = "(?:#|(?i:no|nr|word|words|index)\\.?)";
    const std::string heading =
        "(?:" + h + "*" + heading_word + "(?:" + h + "+" + heading_word + ")*" + h + "*\\n)?";
    b.add(before + "(?i:(?:secret" + h + "+)?recovery" + h + "+phrase|secret" + h + "+phrase|seed" +
              h + "+phrase|mnemonic(?:" + h + "+phrase)?|seed(?:" + h + "+words)?|backup" + h +
              "+phrase)[^\\n]*?(?:[:=]" + h + "*\\n?|\\n)(?:" + h + "*\\n)?" + heading + h +
              "*[\"']?(" + phrase + ")",
          Kind::plain, 1);
    // A phrase written as a list: 12 to 24 words in lower case, each quoted or not, between
    // brackets, under a name written as a key ("seed_phrase", "mnemonicWords").
    const std::string item = "(?:\"[a-z]{3,8}\"|'[a-z]{3,8}'|[a-z]{3,8})";
    b.add(before +
              "(?i:(?:secret[_ -]?)?recovery[_ -]?phrase|seed(?:[_ -]?(?:phrase|words))?"
              "|mnemonic(?:[_ -]?(?:phrase|words))?|backup[_ -]?phrase)[\"']?" +
              h + "*[:=]" + h + "*\\[[ \\t\\n]*(" + item + "(?:[ \\t\\n]*,[ \\t\\n]*" + item +
              "){11,23})[ \\t\\n]*,?[ \\t\\n]*\\]",
          Kind::plain, 1);
    // The same words as a YAML list under the key, or as one quoted field of a CSV row under a
    // heading that names it.
    b.add(before +
              "(?i:(?:secret[_ -]?)?recovery[_ -]?phrase|seed(?:[_ -]?(?:phrase|words))?"
              "|mnemonic(?:[_ -]?(?:phrase|words))?|backup[_ -]?phrase)[\"']?" +
              h + "*:" + h + "*\\n((?:" + h + "*-" + h + "+[\"']?[a-z]{3,8}[\"']?" + h +
              "*\\n){11,23}" + h + "*-" + h + "+[\"']?[a-z]{3,8}[\"']?)",
          Kind::plain, 1);
    b.add(before +
              "(?i:recovery[_ -]?phrase|seed[_ -]?(?:phrase|words)|mnemonic(?:[_ "
              "-]?(?:phrase|words))?"
              "|backup[_ -]?phrase)[^\\n]*\\n[^\\n]*?\"([a-z]{3,8}(?:[ ,;][a-z]{3,8}){11,23})\"",
          Kind::plain, 1);
    // A Substrate key's seed as subkey prints it ("Secret seed: 0x..."): 32 bytes or more in hex.
    b.add(
        before + "(?i:secret[ _-]?seed)[\"']?" + h + "*[:=]" + h + "*[\"']?(0x[0-9a-fA-F]{64,128})",
        Kind::plain, 1);
    // The same seed, or a private key, in a sentence: the words that name it, the account it
    // belongs to ("for <address>", "of the validator <address>": up to three words, none ending
    // a clause with "," or ";"), then "is", "was" (or "is now"), ":" or "=" and the value, on one
    // line. A hash after other words ("was rotated; tx 0x...") stays readable.
    b.add(before + "(?i:(?:secret|private)[ _-]?(?:seed|key)|seed)(?:" + h + "+(?i:for|of)(?:" + h +
              "+[^" + c.space + ":=;,]+){1,3}?)?(?:" + h + "*[:=]|" + h + "+(?i:is|was)(?:" + h +
              "+(?i:now))?)" + h + "*[\"'`]?(0x[0-9a-fA-F]{64,128})",
          Kind::plain, 1);
    // The same value on the line after a label that names a seed or a private key and nothing
    // else ("Secret seed:", "seed:", "Private key (hex):"), alone on its line, with or without
    // 0x. A label that names a public key, a hash or a commit, and a hex line under no label,
    // stay readable.
    b.add("(?m:^)" + h +
              "*(?i:(?:(?:secret|private|master|wallet)[ _-]?)?seed|(?:secret|private)[ _-]?key)"
              "(?:" +
              h + "*\\((?i:hex)\\))?" + h + "*[:=]" + h + "*\\n" + h +
              "*((?:0x)?[0-9a-fA-F]{64,128})" + h + "*(?m:$)",
          Kind::plain, 1);
    b.add("(?i:authorization)[\"']?" + h + "+[\"']?(?i:basic|digest|negotiate|ntlm)" + h +
              "+([A-Za-z0-9+/=._~-]{6,})",
          Kind::plain, 1);
    b.add(
        "-----BEGIN [A-Za-z0-9 ]{0,32}(?i:static key|secret key|shared key|secret|psk)"
        "[A-Za-z0-9 ]{0,16}-----" +
            h + "*\\n((?s:.*?))(?:\\n-----END|$)",
        Kind::plain, 1);
    // A recovery phrase as a line of a CSV or TSV file, with no heading that names it: 12 to 24
    // words in lower case between commas or tabs, each quoted or none, the line perhaps ended by
    // a comma, every one a BIP39 word (read by hand).
    b.add("(?m:^)" + h + "*([a-z]{3,8}(?:" + h + "*," + h +
              "*[a-z]{3,8}){11,23}|\"[a-z]{3,8}\"(?:" + h + "*," + h +
              "*\"[a-z]{3,8}\"){11,23}|[a-z]{3,8}(?:\\t[a-z]{3,8}){11,23})" + h + "*,?" + h +
              "*(?m:$)",
          Kind::recovery_words, 1);
    r->context_secret = b.build();
  }
  {
    Builder b(options);
    // Words for a secret in a broad list: abbreviations, other languages and scripts. The words
    // written only in other scripts are left out of the ASCII twin, which reads only ASCII text:
    // they could never match there, and each costs every match a longer program.
    std::string gword =
        "(?i:pass|pw|psw|secret|token|cred|key|auth|kennwort|senha|contrase|wachtwoord|has[l\u0142]"
        "o"
        "|l[o\u00f6]senord|salasana|adgangskode|parola|heslo|jelsz[o\u00f3]|[s\u015f]ifre|lozinka|"
        "geslo|parool"
        "|kh[a\u1ea9]u|sandi|mdp|clave";
    if (!c.ascii)
      gword +=
          "|\u043f\u0430\u0440\u043e\u043b\u044c|\u5bc6\u7801|\u5bc6\u78bc|\u53e3\u4ee4"
          "|\u30d1\u30b9\u30ef\u30fc\u30c9|\ube44\ubc00\ubc88\ud638|\uc554\ud638"
          "|\u03ba\u03c9\u03b4\u03b9\u03ba|\u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3"
          "|\u03c3\u03c5\u03bd\u03b8\u03b7\u03bc\u03b1\u03c4\u03b9\u03ba"
          "|\u092a\u093e\u0938\u0935\u0930\u094d\u0921|\u0915\u0942\u091f\u0936\u092c\u094d\u0926"
          "|\u0645\u0631\u0648\u0631|\u0627\u0644\u0633\u0631"
          "|\u05e1\u05d9\u05e1\u05de|\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19"
          "|\u5bc6\u94a5|\u5bc6\u9470|\u4ee4\u724c|\u0631\u0645\u0632|\u0639\u0628\u0648\u0631"
          "|\u06af\u0630\u0631\u0648\u0627\u0698";
    gword += ")";
    const std::string gname = "[" + word + ".-]*" + gword + "[" + word + ".-]*";
    const std::string glabel = "(?:[" + word + ".-]+" + h + "+){0,3}" + gname;
    // A line "name: value" or "name = value": the value to the end of the line.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + glabel + ")(?:" + h + "*:|" + h + "+=)" + h + "*" +
              line_value,
          Kind::glabel, 2, true)
        .by_hand(ByHand::broad_label);
    // A query string's parameter.
    b.add("[?&;]([" + word + ".-]+)=([^&#" + c.space + "\"'<>]+)", Kind::gquery, 2, true)
        .by_hand(ByHand::query_parameter);
    // "name=value" anywhere.
    b.add("[\"']?(" + gname + ")(?:[\"']\\]?)?" + h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::gnamed, 2, true)
        .by_hand(ByHand::broad_assignment);
    // A password word written in leetspeak ("p4ssw0rd", "P@SSW0RD", "pa55word").
    b.add("[\"']?([" + word + ".-]*(?i:p[a4@][s5$][s5$]w[o0]r?d)[" + word + ".-]*)(?:[\"']\\]?)?" +
              h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::gnamed, 2, true);
    // A line of a configuration file that puts white space between a name and its value.
    b.add("(?m:^)" + h + "*(" + gname + ")" + h + "+([^" + c.space + "=:'\"#;]" + ns + "*)" + h +
              "*(?m:$)",
          Kind::gspace, 2, true);
    r->general_name = b.build();
  }
  // The rest of a shell word from a quoted part or an escape on: the whole-value rule reads it
  // after a marker glued to "=", the bare-token rule masks it with a token there.
  const std::string part = "'[^'\\n]*'|\"(?:[^\"\\\\\\n]|\\\\.)*\"|\\\\.";
  const std::string word_rest =
      "(?:" + part + ")(?:" + part + "|[^" + c.space + "'\"\\\\;&|<>()`])*";
  r->word_rest = std::make_unique<RE2>(word_rest, options);
  QS_CHECK(r->word_rest->ok(), "redaction pattern");
  {
    Builder b(options);
    // "DB password: correct horse battery staple": the first rules took the first word.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "+(\\[REDACTED\\]" +
              h + "+[^" + c.space + "#\\[][^\\n\\[]*?)" + h + "*(?:" + h + "#[^\\n\\[]*)?(?m:$)",
          Kind::label_rest, 2, true);
    // "password: |" and the first indentation of the lines under it; the block's end is found
    // by hand.
    b.add("(?m:^)(" + h + "*)(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "*\\[REDACTED\\]" +
              h + "*\\n[ \\t]",
          Kind::block, 2);
    // A shell word that goes on after the quoted part the first rules took (X='it'\''s').
    b.add("=(\\[REDACTED\\]" + word_rest + ")", Kind::shell_word, 1);
    // "echo \"db password: correct horse\"": a label quoted with its value, which runs to the
    // closing quotation mark.
    for (const char* q : {"\"", "'"}) {
      b.add(std::string(q) + "(" + label + ")" + h + "*[:=]" + h + "*(\\[REDACTED\\]" + h + "+[^" +
                c.space + q + "#\\[][^" + q + "\\n\\[]*?)" + h + "*" + q,
            Kind::label_rest, 2, true);
    }
    // An ODBC value in braces ("Pwd={a;b}}c}") that the first rules cut at a separator: the rest
    // up to the closing brace ("}}" is a brace inside).
    b.add(before + "(?i:pwd|password)" + h + "*=" + h +
              "*(\\[REDACTED\\](?:\\}\\}|[;,& \\t])(?:[^{}\\n\"']|\\}\\})*\\})",
          Kind::plain, 1);
    // What an expect script sends after a prompt for a password, where the first rules took the
    // prompt's closing quotation mark and the send up to the string's opening one for a value.
    b.add("(?:^|[^" + word +
              "-])(?:exp_)?expect(?:_exact)?[^\\n]*?(?:\\n[^\\n]*?){0,3}?"
              "(?i:password)" +
              h + "*[:=]" + h + "*(\\[REDACTED\\][^'\"\\n\\[$][^'\"\\n\\[]*)['\"]",
          Kind::plain, 1);
    // A Python string continued on the next lines by implicit concatenation ("token = (\"ab\"\n
    // \"cd\")"): the first rules took the parenthesis and the first part.
    const std::string py_string = "(?:\"[^\"\\n]*\"|'[^'\\n]*')";
    b.add("(?:^|[^" + word + "])([A-Za-z_][A-Za-z0-9_]*)" + h + "*=" + h + "*\\[REDACTED\\]" + h +
              "*\\n((?:" + h + "*" + py_string + h + "*\\n)*" + h + "*" + py_string + ")" + h +
              "*(?:\\n" + h + "*)?\\)",
          Kind::named, 2, true);
    r->whole_value = b.build();
  }
  r->triple_open = std::make_unique<RE2>("=" + h + "*\\[REDACTED\\]([\"'])", options);
  QS_CHECK(r->triple_open->ok(), "redaction pattern");
}

namespace {

// Words that state a rule or a result about a password, in the languages of the broad list of
// names and in English: a length ("mindestens 8 Zeichen"), a change, an expiry, a wrong entry, a
// requirement. In lower case, separated by spaces.
constexpr std::string_view kStatedWords =
    "minimum min least maximum max characters chars character length changed updated expired "
    "expires reset incorrect invalid wrong required must weak short successfully mindestens "
    "h\u00f6chstens maximal minimal zeichen l\u00e4nge ge\u00e4ndert aktualisiert abgelaufen "
    "l\u00e4uft zur\u00fcckgesetzt falsch ung\u00fcltig erforderlich muss schwach kurz "
    "gespeichert erfolgreich moins caract\u00e8res caract\u00e8re longueur modifi\u00e9 "
    "modifi\u00e9e chang\u00e9 expir\u00e9 expir\u00e9e r\u00e9initialis\u00e9 invalide "
    "requis obligatoire doit trop court faible enregistr\u00e9 menos m\u00ednimo m\u00e1ximo "
    "caracteres longitud cambiada cambiado caducada caducado expirada expirado restablecida "
    "incorrecta incorrecto inv\u00e1lida requerida obligatoria debe actualizada corta "
    "d\u00e9bil correctamente comprimento alterada alterado redefinida incorreta "
    "obrigat\u00f3ria deve atualizada curta fraca sucesso minimaal minstens maximaal tekens "
    "lengte gewijzigd verlopen gereset onjuist ongeldig verplicht vereist moet bijgewerkt "
    "zwak najmniej maksymalnie znak\u00f3w znaki d\u0142ugo\u015b\u0107 zmienione zmieniono "
    "wygas\u0142o wygasa zresetowane nieprawid\u0142owe b\u0142\u0119dne wymagane musi "
    "zaktualizowane kr\u00f3tkie s\u0142abe minst h\u00f6gst tecken l\u00e4ngd \u00e4ndrat "
    "\u00e4ndrades utg\u00e5tt upph\u00f6rt \u00e5terst\u00e4llt felaktigt ogiltigt "
    "kr\u00e4vs m\u00e5ste uppdaterat svagt v\u00e4hint\u00e4\u00e4n enint\u00e4\u00e4n "
    "merkki\u00e4 pituus vaihdettu vanhentunut vanhentui nollattu v\u00e4\u00e4r\u00e4 "
    "virheellinen vaaditaan pakollinen t\u00e4ytyy p\u00e4ivitetty lyhyt heikko mindst "
    "h\u00f8jst tegn l\u00e6ngde \u00e6ndret udl\u00f8bet nulstillet forkert ugyldig "
    "p\u00e5kr\u00e6vet skal opdateret svag lengde endret utl\u00f8pt tilbakestilt feil "
    "p\u00e5krevd oppdatert svakt almeno minimo massimo caratteri lunghezza modificata "
    "cambiata scaduta reimpostata errata obbligatoria richiesta aggiornata debole "
    "alespo\u0148 nejm\u00e9n\u011b minim\u00e1ln\u011b maxim\u00e1ln\u011b znak\u016f "
    "d\u00e9lka zm\u011bn\u011bno vypr\u0161elo vypr\u0161ela platnost obnoveno "
    "nespr\u00e1vn\u00e9 neplatn\u00e9 povinn\u00e9 mus\u00ed kr\u00e1tk\u00e9 slab\u00e9 "
    "aspo\u0148 najmenej znakov d\u013a\u017eka zmenen\u00e9 vypr\u0161alo platnos\u0165 "
    "nespr\u00e1vne legal\u00e1bb legfeljebb karakter karakteres hossz megv\u00e1ltozott "
    "m\u00f3dos\u00edtva lej\u00e1rt vissza\u00e1ll\u00edtva helytelen hib\u00e1s "
    "\u00e9rv\u00e9nytelen k\u00f6telez\u0151 kell friss\u00edtve r\u00f6vid gyenge uzunluk "
    "de\u011fi\u015ftirildi s\u00fcresi doldu s\u0131f\u0131rland\u0131 yanl\u0131\u015f "
    "hatal\u0131 ge\u00e7ersiz gerekli zorunlu olmal\u0131 g\u00fcncellendi k\u0131sa "
    "zay\u0131f najmanje najvi\u0161e znakova znaka duljina du\u017eina promijenjena "
    "promenjena istekla resetirana pogre\u0161na neispravna neva\u017ee\u0107a obavezna mora "
    "a\u017eurirana kratka slaba najmanj najve\u010d dol\u017eina spremenjeno poteklo "
    "ponastavljeno napa\u010dno neveljavno obvezno posodobljeno kratko \u0161ibko "
    "v\u00e4hemalt m\u00e4rki pikkus muudetud aegunud l\u00e4htestatud kehtetu kohustuslik "
    "peab uuendatud l\u00fchike n\u00f5rk thi\u1ec3u k\u00fd t\u1ef1 \u0111\u1ed5i h\u1ea1n "
    "sai bu\u1ed9c ph\u1ea3i maksimal aksara panjang diubah kedaluwarsa kadaluarsa salah "
    "wajib harus diperbarui pendek lemah berhasil pu\u021bin minim caractere lungime "
    "schimbat\u0103 expirat\u0103 resetat\u0103 gre\u0219it\u0103 incorect\u0103 obligatorie "
    "trebuie actualizat\u0103 \u043c\u0438\u043d\u0438\u043c\u0443\u043c "
    "\u0441\u0438\u043c\u0432\u043e\u043b\u043e\u0432 "
    "\u0441\u0438\u043c\u0432\u043e\u043b\u0430 \u0438\u0437\u043c\u0435\u043d\u0451\u043d "
    "\u0438\u0437\u043c\u0435\u043d\u0435\u043d \u0438\u0441\u0442\u0451\u043a "
    "\u0438\u0441\u0442\u0435\u043a \u0441\u0431\u0440\u043e\u0448\u0435\u043d "
    "\u043d\u0435\u0432\u0435\u0440\u043d\u044b\u0439 "
    "\u043d\u0435\u0432\u0435\u0440\u0435\u043d "
    "\u043e\u0431\u044f\u0437\u0430\u0442\u0435\u043b\u0435\u043d "
    "\u0434\u043e\u043b\u0436\u0435\u043d \u043e\u0431\u043d\u043e\u0432\u043b\u0451\u043d "
    "\u0437\u043c\u0456\u043d\u0435\u043d\u043e \u03ac\u03bb\u03bb\u03b1\u03be\u03b5 "
    "\u03ad\u03bb\u03b7\u03be\u03b5 \u03bb\u03ac\u03b8\u03bf\u03c2 "
    "\u03c7\u03b1\u03c1\u03b1\u03ba\u03c4\u03ae\u03c1\u03b5\u03c2 ";

bool stated_word(std::string_view word) {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < kStatedWords.size();) {
      const std::size_t end = std::min(kStatedWords.size(), kStatedWords.find(' ', i));
      if (end > i) out.push_back(kStatedWords.substr(i, end - i));
      i = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return std::binary_search(words.begin(), words.end(), word);
}

bool letter_or_mark(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// A sentence that states a rule or a result ("mindestens 8 Zeichen", "geändert."): words of
// letters and numbers, with punctuation only at their ends, one of which says so.
bool stated_rule(std::string_view v) {
  if (v.size() > 160) return false;
  bool said = false;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ' || v[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < v.size() && v[end] != ' ' && v[end] != '\t') ++end;
    std::string_view w = v.substr(i, end - i);
    i = end;
    while (!w.empty() && std::string_view("(\"'").find(w.front()) != std::string_view::npos)
      w.remove_prefix(1);
    while (!w.empty() && std::string_view(".,;!?)\"'").find(w.back()) != std::string_view::npos)
      w.remove_suffix(1);
    // A number or a date.
    if (w.empty() || (ascii_digit(w.front()) && std::all_of(w.begin(), w.end(), [](char c) {
                        return ascii_digit(c) || c == '.' || c == '/' || c == '-';
                      })))
      continue;
    for (std::size_t k = 0; k < w.size();)
      if (!letter_or_mark(core::utf8::next_lossy(w, k))) return false;
    said = said || stated_word(unicode_lower(w));
  }
  return said;
}

constexpr std::array<std::string_view, 34> kGeneralWords = {
    "psw",      "pswd",     "passw",   "pwd",         "pw",          "creds",      "cred",
    "passwort", "kennwort", "passe",   "senha",       "contrasena",  "wachtwoord", "haslo",
    "losenord", "salasana", "passord", "adgangskode", "parola",      "heslo",      "jelszo",
    "sifre",    "lozinka",  "geslo",   "parool",      "requirepass", "masterauth", "password",
    "passwd",   "khau",     "sandi",   "passwrd",     "mdp",         "clave"};

// A name written in leetspeak ("p4ssw0rd", "P@SSW0RD"), read with its digits and signs as the
// letters they stand for: whether its last word is then a password word.
bool leet_password(std::string_view name) {
  if (name.find_first_of("0345@$") == std::string_view::npos) return false;
  std::string plain;
  for (const char c : name) {
    switch (c) {
      case '4':
      case '@':
        plain += 'a';
        break;
      case '5':
      case '$':
        plain += 's';
        break;
      case '0':
        plain += 'o';
        break;
      case '3':
        plain += 'e';
        break;
      default:
        plain += to_lower(c);
    }
  }
  const std::optional<LastWords> found = last_words(plain);
  return found &&
         (found->last == "password" || found->last == "passwrd" || found->last == "passwd");
}
// Words in other scripts, found anywhere in a name (names in those scripts are not split into
// words), in lower case.
constexpr std::array<std::string_view, 31> kScriptWords = {
    "m\u1eadt kh\u1ea9u",
    "contrase\u00f1a",
    "has\u0142o",
    "l\u00f6senord",
    "jelsz\u00f3",
    "\u015fifre",
    "\u043f\u0430\u0440\u043e\u043b\u044c",
    "\u5bc6\u7801",
    "\u5bc6\u78bc",
    "\u53e3\u4ee4",
    "\u30d1\u30b9\u30ef\u30fc\u30c9",
    "\ube44\ubc00\ubc88\ud638",
    "\uc554\ud638",
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2 "
    "\u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3\u03b7\u03c2",
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc \u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3\u03b7\u03c2",
    "\u03c3\u03c5\u03bd\u03b8\u03b7\u03bc\u03b1\u03c4\u03b9\u03ba\u03cc",
    "\u092a\u093e\u0938\u0935\u0930\u094d\u0921",
    "\u0915\u0942\u091f\u0936\u092c\u094d\u0926",
    "\u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631",
    "\u0643\u0644\u0645\u0629 \u0627\u0644\u0633\u0631",
    "\u0643\u0644\u0645\u0629 \u0645\u0631\u0648\u0631",
    "\u05e1\u05d9\u05e1\u05de\u05d4",
    "\u05e1\u05d9\u05e1\u05de\u05d0",
    "\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19",
    "\u0631\u0645\u0632 \u0639\u0628\u0648\u0631",
    "\u0631\u0645\u0632\u0639\u0628\u0648\u0631",
    "\u0631\u0645\u0632 \u0648\u0631\u0648\u062f",
    "\u06af\u0630\u0631\u0648\u0627\u0698\u0647",
    "\u06a9\u0644\u0645\u0647 \u0639\u0628\u0648\u0631",
    "\u06a9\u0644\u0645\u0647\u06cc \u0639\u0628\u0648\u0631",
    "\u0643\u0644\u0645\u0647 \u0639\u0628\u0648\u0631"};
// Words that say secret only as the last word of a name: "API 密钥" (a key), not "密钥指纹" (a
// key's fingerprint) nor "Κωδικός σφάλματος" (an error code); the Persian "رمز" (a code, a
// password).
constexpr std::array<std::string_view, 5> kScriptEndWords = {
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2", "\u5bc6\u94a5", "\u5bc6\u9470", "\u4ee4\u724c",
    "\u0631\u0645\u0632"};

// A name that says secret in the broad list: the usual words (secret_name), abbreviations and
// other languages as the name's last word, or a word in another script anywhere in it.
bool general_secret_name(std::string_view name, std::string_view value) {
  if (std::any_of(name.begin(), name.end(), outside_ascii_byte)) {
    const std::string low = unicode_lower(name);
    const bool said =
        std::any_of(kScriptWords.begin(), kScriptWords.end(),
                    [&](std::string_view w) { return low.find(w) != std::string::npos; }) ||
        std::any_of(kScriptEndWords.begin(), kScriptEndWords.end(),
                    [&](std::string_view w) { return std::string_view(low).ends_with(w); });
    if (said) {
      for (const auto& word : name_words(name))
        if (one_of(std::string_view(word), kPublicWords)) return false;
      return true;
    }
  }
  const std::optional<LastWords> found = last_words(name);
  if (!found) return false;
  if (secret_words(*found, name, value, Glued::allowed)) return true;
  const std::string_view last = found->last;
  if (one_of(last, kGeneralWords) || leet_password(name)) return true;
  for (std::string_view w : {"passwort", "kennwort", "psw", "pswd"})
    if (last.size() > w.size() && last.ends_with(w)) return true;
  return false;
}

// The offset of the second code point (the first one skipped).
std::size_t after_first(std::string_view v) {
  return v.empty() ? 0 : std::min(v.size(), core::utf8::sequence_length(v, 0));
}

bool upper_after_first(std::string_view v) {
  const std::string_view rest = v.substr(after_first(v));
  return std::any_of(rest.begin(), rest.end(), ascii_upper);
}

// A digit, a sign or a capital after the first letter: not a word of a sentence.
bool random_looking(std::string_view v) {
  return std::any_of(
             v.begin(), v.end(),
             [](char c) { return !outside_ascii_byte(c) && !ascii_lower(c) && !ascii_upper(c); }) ||
         upper_after_first(v);
}

std::size_t code_points(std::string_view v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](char c) {
    return !core::utf8::is_continuation(static_cast<std::uint8_t>(c));
  }));
}

// Names in a query string that hold a secret though they are short; the first three also name a
// page, a part of a guide, a kind of answer, so they count before a value that looks random.
constexpr std::array<std::string_view, 18> kQueryNames = {
    "p",      "key",           "code",          "pw",      "pwd",   "psw",          "pass",
    "passwd", "password",      "apikey",        "api_key", "token", "access_token", "auth",
    "secret", "client_secret", "refresh_token", "id_token"};

bool query_secret(std::string_view name, std::string_view value) {
  const std::string low = core::ascii::lowered(name);
  // A one-time code or a PIN is all digits; a session id is long and mixes letters and digits.
  if (low == "otp" || low == "pin")
    return all_digits(value) && value.size() >= 4 && value.size() <= 10;
  if (low == "session" || low == "session_id" || low == "sessionid" || low == "sid")
    return code_points(value) >= 16 && classes_of(value).count() >= 2;
  const bool listed = one_of(std::string_view(low), kQueryNames);
  if (!(listed || general_secret_name(name, value)) || all_digits(value)) return false;
  if (low == "p" || low == "key" || low == "code")
    return code_points(value) >= 6 && classes_of(value).count() >= 2;
  return true;
}

bool gspace_secret(std::string_view name, std::string_view value) {
  const bool configish =
      name.find_first_of("_.-") != std::string_view::npos || upper_after_first(name);
  return general_secret_name(name, value) && (configish || random_looking(value));
}

}  // namespace

// Whether the value of a name from the broad list is masked, by the form it was found in. The
// name is asked first: most names a line of output holds say no secret, and reading the value's
// form costs more. A sentence that states a rule or a result ("mindestens 8 Zeichen",
// "expirada") is a message about the password, not the password.
bool recovery_words(std::string_view words) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < words.size();) {
    const char c = words[i];
    if (c == ',' || c == ' ' || c == '\t' || c == '"') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < words.size() && words[j] != ',' && words[j] != ' ' && words[j] != '\t' &&
           words[j] != '"')
      ++j;
    if (!bip39_word(words.substr(i, j - i))) return false;
    ++count;
    i = j;
  }
  return count >= 12 && count <= 24 && count % 3 == 0;
}

bool general_value(Kind kind, std::string_view name, std::string_view v) {
  const bool named = kind == Kind::gquery   ? query_secret(name, v)
                     : kind == Kind::gspace ? gspace_secret(name, v)
                                            : general_secret_name(name, v);
  return named && v.find("[REDACTED") == std::string_view::npos && !ordinary_value(v) &&
         !stated_rule(unquoted(v));
}

// ---- Command lines of other tools -----------------------------------------------------------

namespace {

struct Word {
  std::size_t start, end;
};

// The words of a command between start and end, a quoted part running to its closing mark, line
// continuations as white space.
std::vector<Word> shell_words(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<Word> words;
  std::size_t i = start;
  while (i < end) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < end && text[i + 1] == '\n') {
      i += 2;
      continue;
    }
    const std::size_t w = i;
    while (i < end && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
      if (text[i] == '\'' || text[i] == '"') {
        const std::size_t close = text.substr(0, end).find(text[i], i + 1);
        i = close == std::string_view::npos ? end : close + 1;
      } else if (text[i] == '\\' && i + 1 < end) {
        if (text[i + 1] == '\n') break;
        i += 2;
      } else {
        ++i;
      }
    }
    words.push_back({w, i});
  }
  return words;
}

bool flag_listed(std::string_view flags, std::string_view word) {
  std::size_t i = 0;
  while (i < flags.size()) {
    std::size_t e = flags.find(' ', i);
    if (e == std::string_view::npos) e = flags.size();
    if (flags.substr(i, e - i) == word) return true;
    i = e + 1;
  }
  return false;
}

}  // namespace

// The secrets among a command's words: the values of its flags, or its arguments.
void tool_secrets(std::string_view text, Kind kind, std::string_view flags, std::size_t start,
                  std::size_t end, std::vector<Span>& out) {
  const std::vector<Word> words = shell_words(text, start, end);
  const auto word = [&](const Word& w) { return text.substr(w.start, w.end - w.start); };
  if (kind == Kind::positional) {
    bool skip = false;
    for (const Word& w : words) {
      const std::string_view v = word(w);
      if (v.starts_with('<') || v.starts_with('>')) break;
      if (skip) {
        skip = false;
        continue;
      }
      if (v.starts_with('-')) {
        skip = v == "-salt" || v == "-in" || v == "-table";
        continue;
      }
      if (!ordinary_value(v)) out.push_back({w.start, w.end});
    }
    return;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view w = word(words[k]);
    std::optional<Span> value;
    if (flag_listed(flags, w) && k + 1 < words.size()) {
      value = Span{words[k + 1].start, words[k + 1].end};
      ++k;
    } else if (w.starts_with("--") && w.find('=') != std::string_view::npos &&
               flag_listed(flags, w.substr(0, w.find('=')))) {
      value = Span{words[k].start + w.find('=') + 1, words[k].end};
    } else if (w.size() > 2 && w[0] == '-' && w[1] != '-' && flag_listed(flags, w.substr(0, 2))) {
      value = Span{words[k].start + 2, words[k].end};
    }
    if (!value) continue;
    const std::string_view v = text.substr(value->start, value->end - value->start);
    if (v.starts_with('-') || ordinary_value(v) || unquoted(v) == "public") continue;
    out.push_back(*value);
  }
}

// The lines of a here-document that starts at `body`, up to its delimiter, at most four.
void heredoc_lines(std::string_view text, std::string_view delimiter, std::size_t body,
                   std::vector<Span>& out, std::size_t& resume) {
  std::size_t i = body;
  for (int line = 0; line < 5; ++line) {
    const std::size_t eol = text.find('\n', i);
    const std::size_t line_end = eol == std::string_view::npos ? text.size() : eol;
    count_read(line_end - i + 1);
    if (trimmed(text.substr(i, line_end - i)) == delimiter) {
      if (i > body) {
        out.push_back({body, i - 1});
        resume = line_end;
      }
      break;
    }
    if (eol == std::string_view::npos) break;
    i = eol + 1;
  }
}

// ---- Redis, ftp and expect ------------------------------------------------------------------

namespace {

// The words of text[start, end) between spaces and tabs, as Redis and ftp split a command.
std::vector<Span> blank_words(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<Span> words;
  for (std::size_t i = start; i < end;) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && text[j] != ' ' && text[j] != '\t') ++j;
    words.push_back({i, j});
    i = j;
  }
  return words;
}

}  // namespace

void acl_passwords(std::string_view text, std::size_t start, std::size_t end,
                   std::vector<Span>& out) {
  for (const Span& s : blank_words(text, start, end)) {
    const std::string_view w = text.substr(s.start, s.end - s.start);
    if (w.size() > 1 && (w[0] == '<' || w[0] == '>') && !ordinary_value(w.substr(1)))
      out.push_back({s.start + 1, s.end});
  }
}

namespace {

bool ascii_equal(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(),
                                                [](char x, char y) { return to_lower(x) == y; });
}

}  // namespace

// ftp splits a command into words between spaces and tabs. "user name password", "pass
// password" and "quote PASS password" give a password; "user name" alone makes ftp ask for it
// and read it from the next line.
void ftp_commands(std::string_view text, std::size_t start, std::size_t end, Lines lines,
                  std::vector<Span>& out) {
  bool asked = false;
  const std::string_view upto = text.substr(0, end);
  for (std::size_t i = start; i <= end;) {
    std::size_t j = upto.find('\n', i);
    if (j == std::string_view::npos) j = end;
    bool escape = false;
    if (lines == Lines::escaped) {
      const std::size_t k = upto.substr(0, j).find("\\n", i);
      if (k != std::string_view::npos) {
        j = k;
        escape = true;
      }
    }
    const std::vector<Span> words = blank_words(text, i, j);
    const auto word = [&](std::size_t n) {
      return text.substr(words[n].start, words[n].end - words[n].start);
    };
    std::optional<Span> password;
    if (asked) {
      asked = false;
      if (words.size() == 1) password = words[0];
    } else if (words.size() == 3 && ascii_equal(word(0), "user")) {
      password = words[2];
    } else if (words.size() == 2 && ascii_equal(word(0), "user")) {
      asked = true;
    } else if (words.size() == 3 &&
               (ascii_equal(word(0), "quote") || ascii_equal(word(0), "literal")) &&
               ascii_equal(word(1), "pass")) {
      password = words[2];
    } else if (words.size() == 2 && ascii_equal(word(0), "pass")) {
      password = words[1];
    }
    if (password && !ordinary_value(text.substr(password->start, password->end - password->start)))
      out.push_back(*password);
    i = j + (escape ? 2 : 1);
  }
}

// The here-document fed to ftp, up to its delimiter (at most 16 lines); the search goes on after
// it.
void ftp_script(std::string_view text, std::string_view delimiter, std::size_t body,
                std::vector<Span>& out, std::size_t& resume) {
  std::size_t i = body;
  for (int line = 0; line < 17; ++line) {
    const std::size_t eol = text.find('\n', i);
    const std::size_t line_end = eol == std::string_view::npos ? text.size() : eol;
    count_read(line_end - i + 1);
    if (trimmed(text.substr(i, line_end - i)) == delimiter) {
      ftp_commands(text, body, std::max(body, i - 1), Lines::plain, out);
      resume = line_end;
      return;
    }
    if (eol == std::string_view::npos) return;
    i = eol + 1;
  }
}

// Not a variable or a command's result ("$pw", "[lindex $argv 0]"), once its quotation marks or
// braces and the line break it ends with are taken off.
bool sent_secret(std::string_view sent) {
  std::string_view inner = sent;
  if (inner.size() >= 4 && inner.starts_with("\\\"") && inner.ends_with("\\\"")) {
    inner = inner.substr(2, inner.size() - 4);
  } else if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') &&
             inner.back() == inner.front()) {
    inner = inner.substr(1, inner.size() - 2);
  } else if (inner.starts_with('{') && inner.ends_with('}')) {
    inner = inner.substr(1, inner.size() - 2);
  }
  while (inner.ends_with("\\r") || inner.ends_with("\\n")) inner.remove_suffix(2);
  return !inner.empty() && inner.front() != '$' && inner.front() != '[' && !ordinary_value(inner);
}

// ---- Blocks ---------------------------------------------------------------------------------

namespace {

std::size_t indentation(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && (text[i + n] == ' ' || text[i + n] == '\t')) ++n;
  return n;
}

}  // namespace

std::size_t block_end(std::string_view text, std::size_t start, std::size_t indent) {
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::size_t lead = indentation(text, i);
    if (i + lead < eol) {
      if (lead <= indent) break;
      end = eol;
    }
    if (eol == text.size()) break;
    i = eol + 1;
  }
  count_read(std::min(i, text.size()) - start);
  return end;
}

// The lines indented under a label whose value the first rules took as "|" or ">", from the line
// break at `start`; `indent` is the label's own indentation.
void indented_block(std::string_view text, std::string_view indent, std::string_view label,
                    std::size_t start, std::vector<Span>& out, std::size_t& resume) {
  const std::size_t first = start + indentation(text, start);
  const std::size_t end = block_end(text, start, code_points(indent));
  if (secret_name(label, "|") && end > first) {
    out.push_back({first, end});
    resume = end;
  }
}

namespace {

constexpr std::array<std::string_view, 12> kUnitWords = {
    "byte", "bytes", "b", "kb", "kib", "mb", "mib", "gb", "gib", "char", "chars", "characters"};

}  // namespace

// Whether the rest of a label's line after the first rules' marker is the rest of its value.
bool label_rest(std::string_view label, std::string_view secret) {
  const std::string_view rest = trimmed(secret.substr(std::string_view("[REDACTED]").size()));
  const std::string low = core::ascii::lowered(rest);
  return label != "passwd" && !one_of(std::string_view(low), kUnitWords) && !code_value(rest) &&
         secret_name(label, rest);
}

// ---- TOML triple-quoted strings -----------------------------------------------------------

// A marker the first rules wrote for the empty string at the start of a triple-quoted string
// ("x = \"\"\"...\"\"\"") and the string up to its close, which is on the same line unless the
// string starts a new one. Each close (and each line end) is found once and serves every open
// before it.
void find_triple(const AddedRules& r, std::string_view text, std::vector<Span>& found) {
  constexpr std::size_t kMarker = std::string_view("[REDACTED]").size();
  Needle double_close("\"\"\"");
  Needle single_close("'''");
  Needle newline("\n");
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece sub[2];
  std::size_t from = 0;
  while (from < text.size() &&
         r.triple_open->Match(whole, from, text.size(), RE2::UNANCHORED, sub, 2)) {
    const auto start = static_cast<std::size_t>(sub[0].data() - text.data());
    const auto quote_at = static_cast<std::size_t>(sub[1].data() - text.data());
    count_read(start + sub[0].size() - from);
    from = start + sub[0].size();
    const std::size_t at = quote_at + 1;
    const std::size_t close = (text[quote_at] == '"' ? double_close : single_close).next(text, at);
    if (close == std::string_view::npos) continue;
    if (!text.substr(at).starts_with('\n')) {
      const std::size_t eol = newline.next(text, at);
      if (eol != std::string_view::npos && eol < close) continue;
    }
    found.push_back({quote_at - kMarker, close + 3});
    from = close + 3;
  }
  count_read(text.size() - std::min(text.size(), from));
}

}  // namespace terminal::context_redaction::detail
