// The shared table of definitions files, good and bad.
#include "tests/support/definitions_cases.hpp"

#include <fstream>

namespace corvane::testing {

// Supplies test definitions files and the failure text that belongs to each. The table holds rows
// of text, expected message, log flag and hook count; placeDefinitions turns a row into something
// on disk, and expectedFailure fills the path into the row's message. The path that
// placeDefinitions returns is the one to pass on to expectedFailure, because two messages quote
// it.
const std::vector<definitions_case>& definitionsCases() {
    using kind = definitions_case::kind;
    // Built at the first call and kept until the process ends, so references to its rows stay
    // valid between tests. A row that stops after the failure text takes the defaults, logged true
    // and 0 hooks; the repeated path row sets logged to false itself.
    static const std::vector<definitions_case> cases = {
        {kind::file, "", "", true, 0},
        {kind::file, "# no hooks yet\n---\n", "", true, 0},
        {kind::file,
         "- name: garage door\n  path: garage\n  secret_key: \"k1\"\n  num_switches: 3\n"
         "  momentary_switches: [0]\n"
         "- name: porch\n  path: house/porch\n  secret_key: k2\n  num_switches: 2\n",
         "", true, 2},
        // The alias repeats its anchor's fields; the merge key gives it a path of its own.
        {kind::file,
         "- &base {name: a, path: a, secret_key: k, num_switches: 2}\n"
         "- <<: *base\n  path: b\n- ~\n",
         "", true, 3},
        {kind::file, "- {name: one, path: one, secret_key: k, num_switches: 1}\n---\n- [x]\n", "",
         true, 1},
        {kind::missing, "", "Couldn't read config file: open {path}: No such file or directory"},
        {kind::directory, "", "Couldn't read config file: read {path}: Is a directory"},
        {kind::file, "- name: a\n  num_switches: yes\n- name: b\n  secret_key: [k]\n",
         "Couldn't parse webhook file: yaml: unmarshal errors:\n"
         "  line 2: cannot unmarshal !!bool `yes` into int64\n"
         "  line 4: cannot unmarshal !!seq into string"},
        {kind::file, "- name: a\n  path: [\n",
         "Couldn't parse webhook file: yaml: line 3: did not find expected node content"},
        {kind::file, "%YAML 1.2\n---\n- name: a\n",
         "Couldn't parse webhook file: yaml: line 1: found incompatible YAML document"},
        {kind::file,
         "- {name: 100% \"odd\" %s, path: a, secret_key: hidden-key, num_switches: -1}\n",
         "Invalid num_switches for webhook '100% \"odd\" %s': -1 is negative"},
        {kind::file,
         "- {name: m, path: a, secret_key: hidden-key, num_switches: 2, momentary_switches: [5]}\n",
         "Invalid momentary switch for webhook 'm': 5 is not below num_switches 2"},
        {kind::file, "- {name: huge, secret_key: hidden-key, num_switches: 0x7fffffffffffffff}\n",
         "Invalid num_switches for webhook 'huge': 9223372036854775807 switches do not fit in "
         "memory"},
        // A limit is found before a repeated path, whichever hook comes first.
        {kind::file,
         "- {name: a, path: same, secret_key: hidden-key}\n- {name: b, path: same}\n"
         "- {name: c, path: c, num_switches: -3}\n",
         "Invalid num_switches for webhook 'c': -3 is negative"},
        // A peek key that is the secret key too; named by the hook, never by the key, and found
        // after the limits but before a repeated path.
        {kind::file,
         "- {name: both, path: same, secret_key: hidden-key, peek_key: hidden-key}\n"
         "- {name: b, path: same}\n",
         "Invalid peek_key for webhook 'both': it equals the secret_key"},
        {kind::file, "- {name: fine, path: f, secret_key: hidden-key, peek_key: hidden-peek}\n", "",
         true, 1},
        {kind::file,
         "- &hook {name: a, path: house/, secret_key: hidden-key, num_switches: 1}\n"
         "- {name: b, path: b}\n- *hook\n",
         "http: multiple registrations for /house/", false},
    };
    return cases;
}

// Writes into a directory that must already exist. Nothing left there by an earlier case is
// removed, so a missing case needs a directory without a webhooks.yaml, or the old file would be
// found.
std::filesystem::path placeDefinitions(const definitions_case& c,
                                       const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "webhooks.yaml";
    switch (c.what) {
        case definitions_case::kind::file:
            // The temporary stream closes at the end of this statement, so the text is on its way
            // out of the process before the path is returned. An empty text still creates a file,
            // which keeps it distinct from the missing case.
            std::ofstream(file, std::ios::binary) << c.definitions;
            break;
        case definitions_case::kind::directory:
            // A directory under the file's name can be opened but not read, which gives the "read"
            // message instead of the "open" one.
            std::filesystem::create_directory(file);
            break;
        case definitions_case::kind::missing:
            break;
    }
    return file;
}

std::string expectedFailure(const definitions_case& c, const std::string& path) {
    std::string text = c.failure;
    // Replaces the first "{path}", 6 characters long: with /tmp/d/webhooks.yaml the directory row
    // becomes "Couldn't read config file: read /tmp/d/webhooks.yaml: Is a directory". Text without
    // the mark, such as a good file's empty one, comes back unchanged.
    if (const auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
    return text;
}

}  // namespace corvane::testing
