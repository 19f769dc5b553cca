#!/usr/bin/env python3
"""End-to-end cases with the JDK: Java class files compiled here and taken from jars Debian
ships, a package renamed in every one of them by one run of the program, the files moved to the
new package's folders, then the renamed classes run on the JVM, and read by `javap -v`.

    run_java.py --program build/release/prefixed-replace

These run natively only: a Windows build under wine, or a build under a user-mode emulator, is
skipped with the reason, as is a machine without the JDK (Debian package default-jdk-headless).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import (Failure, Skip, check, check_equal, is_emulated, private_state_folder,  # noqa: E402
                          program_command)

PROMPTS = b"What are you searching for?: \nWhat are you replacing it with?: \n"

# Large enough that the two bytes in front of "com/example" in a descriptor ("\x00\x13Lcom/...",
# "\x00\x12Lcom/...") read as a count that fits in the class: taken for a string's count, they
# would send the rewrite into the middle of the file.
BIG_CONSTANT_SIZE = 8000

# The package in every place a class can hold it: class and interface references, field and
# method descriptors, generic signatures (of a class, a field, a method), a lambda and a method
# reference, an annotation naming a class, an inner class, string literals that begin with the
# package and hold it in the middle, reflection that prints what the class files say.
RELEASE_8_SOURCES = {
    "com/example/Tag.java": """
package com.example;
import java.lang.annotation.*;
@Retention(RetentionPolicy.RUNTIME)
@Target({ElementType.TYPE, ElementType.METHOD, ElementType.FIELD})
public @interface Tag { String value(); Class<?> type() default Object.class; }
""",
    "com/example/Greeter.java": """
package com.example;
public interface Greeter<T extends Item> {
  String greet(T item);
  default Greeter<T> twice() { return i -> greet(i) + greet(i); }
}
""",
    "com/example/Item.java": """
package com.example;
public class Item implements Comparable<Item> {
  private final String name;
  public Item(String name) { this.name = name; }
  public String name() { return name; }
  @Override public int compareTo(Item other) { return name.compareTo(other.name); }
  @Override public String toString() { return "Item(" + name + ")"; }
}
""",
    "com/example/Hello.java": """
package com.example;
import java.util.*;
import java.util.function.*;
@Tag(value = "com/example/Hello in an annotation", type = Item.class)
public class Hello implements Greeter<Item> {
  static final String BIG = "BIG_CONSTANT";
  @Tag("a field") private final Map<String, List<Item>> index = new TreeMap<>();
  private Item last;
  @Override public String greet(Item item) { return "hello " + item.name(); }
  static Item make(String name) { return new Item(name); }
  public <T extends Item> List<T> all(Collection<? extends T> items) { return new ArrayList<T>(items); }
  class Inner { Item item() { return last; } }
  public static void main(String[] args) throws Exception {
    Hello hello = new Hello();
    List<Item> items = new ArrayList<>();
    for (String n : new String[] {"b", "a"}) items.add(make(n));
    Collections.sort(items);
    Function<Item, String> twice = hello.twice()::greet;
    Supplier<Item> made = () -> new Item("from a lambda");
    System.out.println(twice.apply(items.get(0)));
    System.out.println(made.get());
    System.out.println("com/example/ at the start of a literal");
    System.out.println("in the middle: com/example/Hello.class");
    System.out.println(Hello.class.getName() + " " + Inner.class.getName());
    Tag tag = Hello.class.getAnnotation(Tag.class);
    System.out.println(tag.value() + ", " + tag.type().getName());
    System.out.println(Hello.class.getDeclaredField("index").getGenericType());
    System.out.println(Hello.class.getMethod("greet", Item.class));
    System.out.println(Hello.class.getMethod("all", Collection.class).toGenericString());
    System.out.println(Arrays.toString(Hello.class.getGenericInterfaces()));
    hello.last = items.get(1);
    System.out.println(hello.new Inner().item());
    System.out.println(BIG.length());
  }
}
""".replace("BIG_CONSTANT", "x" * BIG_CONSTANT_SIZE),
}

# What only a newer release has: a record (its components' generic signatures are attributes
# inside the Record attribute) and a module.
LATER_SOURCES = {
    "com/example/Pair.java": """
package com.example;
import java.util.List;
public record Pair(Item first, List<Item> rest) {
  public static void main(String[] args) {
    Pair pair = new Pair(new Item("one"), List.of(new Item("two")));
    System.out.println(pair);
    System.out.println(Pair.class.getRecordComponents()[1].getGenericType());
    System.out.println(Pair.class.getModule().getName() + " " + Pair.class.getPackageName());
  }
}
""",
    "module-info.java": """
module com.example { exports com.example; }
""",
}

PACKAGE, NEW_PACKAGE = "com/example", "org/sample"


class Java:
    """The JDK's tools, each run with a timeout; a failure shows its output."""

    def __init__(self):
        self.tools = {}
        for tool in ("javac", "java", "javap"):
            path = shutil.which(tool)
            if path is None:
                raise Skip(f"{tool} is not installed (Debian package default-jdk-headless)")
            self.tools[tool] = path

    def run(self, tool, args, cwd=None):
        process = subprocess.run([self.tools[tool]] + args, cwd=cwd, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=300)
        if process.returncode != 0:
            raise Failure(f"{tool} {' '.join(args)} failed ({process.returncode}): "
                          f"{process.stderr.decode(errors='replace')}")
        return process.stdout.decode()


def class_files(folder):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(folder)
                  for name in names if name.endswith(".class"))


def rename(program, folder, search, replacement):
    """One run of the program over every class file under `folder`; returns its standard
    error."""
    files = class_files(folder)
    check(files, f"class files under {folder}")
    process = subprocess.run(program + files, input=f"{search}\n{replacement}\n".encode(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if process.returncode != 0:
        raise Failure(f"exit status {process.returncode}: {process.stderr!r}")
    check_equal(process.stdout, PROMPTS, "standard output")
    return process.stderr


def move_package(folder, old, new):
    """Moves every file under folder/old to folder/new, keeping the folders below it."""
    source = os.path.join(folder, old)
    target = os.path.join(folder, new)
    for root, _, names in os.walk(source):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), source)
            os.makedirs(os.path.dirname(os.path.join(target, relative)), exist_ok=True)
            os.rename(os.path.join(root, name), os.path.join(target, relative))
    shutil.rmtree(os.path.join(folder, old.split("/")[0]))


def check_javap(java, folder, gone, allowed=()):
    """`javap -v` reads every class under `folder`, and none of what it prints holds `gone`
    (in the internal form or dotted) but on the lines that match one of `allowed`."""
    files = class_files(folder)
    dotted = gone.replace("/", ".")
    for start in range(0, len(files), 50):
        printed = java.run("javap", ["-v", "-p"] + files[start:start + 50])
        for line in printed.splitlines():
            if (gone in line or dotted in line) and not any(re.search(a, line.strip()) for a in allowed):
                raise Failure(f"javap still shows {gone!r}: {line.strip()!r}")
    return len(files)


def write_sources(folder, sources):
    for name, text in sources.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def renamed(text):
    return text.replace(PACKAGE, NEW_PACKAGE).replace(PACKAGE.replace("/", "."), NEW_PACKAGE.replace("/", "."))


def a_package_renamed_everywhere(t, release):
    java = Java()
    sources = dict(RELEASE_8_SOURCES)
    if release is None:
        sources.update(LATER_SOURCES)
    src = os.path.join(t, "src")
    write_sources(src, sources)
    classes = os.path.join(t, "classes")
    java.run("javac", (["--release", release] if release else []) + ["-d", classes] + sorted(sources), cwd=src)
    hello = os.path.join(classes, PACKAGE, "Hello.class")
    check(os.path.getsize(hello) > BIG_CONSTANT_SIZE, f"Hello.class holds the large constant "
          f"({os.path.getsize(hello)} bytes)")
    before = java.run("java", ["-cp", classes, PACKAGE.replace("/", ".") + ".Hello"])
    if release is None:
        before_pair = java.run("java", ["-p", classes, "-m", "com.example/com.example.Pair"])

    # One run over every class file; nothing is left in any of them, so nothing is reported.
    errors = rename(PROGRAM, classes, PACKAGE, NEW_PACKAGE)
    check_equal(errors, b"", "standard error")
    move_package(classes, PACKAGE, NEW_PACKAGE)

    after = java.run("java", ["-cp", classes, NEW_PACKAGE.replace("/", ".") + ".Hello"])
    check_equal(after, renamed(before), "the renamed program's output")
    check("org.sample.Hello$Inner" in after and "org/sample/ at the start" in after,
          f"the output shows the new names: {after!r}")
    if release is None:
        # Run as a module: its descriptor exports the renamed package, whose folder the JVM
        # finds. The module keeps its dotted name, which is not in the internal form.
        after_pair = java.run("java", ["-p", classes, "-m", "com.example/org.sample.Pair"])
        check_equal(after_pair, before_pair.replace("com.example.Item", "org.sample.Item")
                    .replace("com.example com.example", "com.example org.sample"), "the record's output")
        after_hello = java.run("java", ["-p", classes, "-m", "com.example/org.sample.Hello"])
        check_equal(after_hello, after, "the program's output, run as a module")
    # The module's own name, dotted, is all that javap may show of the old package.
    module_name = (r"^module com\.example$", r"= Module\s+#\d+\s+// \"com\.example\"$", r"= Utf8\s+com\.example$",
                   r"^#\d+,0\s+// \"com\.example\"$")
    count = check_javap(java, classes, PACKAGE, allowed=module_name)
    check_equal(count, len(sources) + 1, "classes read by javap (one a source file, and Hello$Inner)")


CASES = []


def case(function):
    CASES.append(function)
    return function


@case
def a_package_renamed_in_classes_of_release_8(t):
    a_package_renamed_everywhere(t, "8")


@case
def a_package_renamed_in_classes_of_the_default_release_with_a_record_and_a_module(t):
    a_package_renamed_everywhere(t, None)


# Real jars that Debian ships: the package renamed in all their classes, the classes moved, a
# program compiled against the renamed classes and run.
JARS = [
    dict(name="commons-cli", jar="/usr/share/java/commons-cli.jar", package="org/apache/commons/cli/",
         new="net/sample/cmdline/",
         program="""
import net.sample.cmdline.*;
public class Use {
  public static void main(String[] args) throws Exception {
    Options options = new Options();
    options.addOption("v", "verbose", false, "say more");
    options.addOption(Option.builder("n").longOpt("name").hasArg().desc("who").build());
    CommandLine line = new DefaultParser().parse(options, new String[] {"-v", "--name", "Ada", "rest"});
    System.out.println(line.hasOption("verbose") + " " + line.getOptionValue("name") + " " + line.getArgList());
    try {
      new DefaultParser().parse(options, new String[] {"--nope"});
    } catch (UnrecognizedOptionException e) {
      System.out.println(e.getClass().getName() + ": " + e.getMessage());
    }
    new HelpFormatter().printHelp("use", options);
  }
}
""",
         expected=[r"^true Ada \[rest\]$",
                   r"^net\.sample\.cmdline\.UnrecognizedOptionException: Unrecognized option: --nope$",
                   r"^usage: use$", r"^ -n,--name <arg>   who$", r"^ -v,--verbose      say more$"]),
    dict(name="commons-lang3", jar="/usr/share/java/commons-lang3.jar", package="org/apache/commons/lang3/",
         new="net/sample/lang/",
         program="""
import net.sample.lang.StringUtils;
import net.sample.lang.builder.ToStringBuilder;
import net.sample.lang.builder.ToStringStyle;
import net.sample.lang.tuple.Pair;
public class Use {
  int number = 7;
  public static void main(String[] args) {
    System.out.println(StringUtils.capitalize("renamed") + " " + StringUtils.reverse("abc"));
    Pair<String, Integer> pair = Pair.of("left", 2);
    System.out.println(pair.getLeft() + " " + pair.getRight() + " " + pair.getClass().getName());
    System.out.println(ToStringBuilder.reflectionToString(new Use(), ToStringStyle.SHORT_PREFIX_STYLE));
  }
}
""",
         expected=[r"^Renamed cba$", r"^left 2 net\.sample\.lang\.tuple\.ImmutablePair$", r"^Use\[number=7\]$"]),
]


def jar_case(jar):
    def run(t):
        java = Java()
        if not os.path.exists(jar["jar"]):
            raise Skip(f"{jar['jar']} is not installed")
        classes = os.path.join(t, "classes")
        with zipfile.ZipFile(jar["jar"]) as archive:
            names = [n for n in archive.namelist() if n.endswith(".class")]
            check(not any(n.startswith("META-INF/versions/") for n in names),
                  "a jar with no classes for later releases (they would need moving too)")
            archive.extractall(classes, names)
        errors = rename(PROGRAM, classes, jar["package"], jar["new"])
        # Every file is a class; whatever is left is reported as left in one, nothing else.
        for line in errors.decode().splitlines():
            check(re.match(r'^prefixed-replace: file "[^"]+\.class": class file: left \d+ occurrences? outside its '
                           r'strings, \d+ in structure names, the first at byte offset \d+$', line),
                  f"a report of a class file: {line!r}")
        move_package(classes, jar["package"].rstrip("/"), jar["new"].rstrip("/"))
        count = check_javap(java, classes, jar["package"].rstrip("/"))
        check_equal(count, len(names), "classes read by javap")
        use = os.path.join(t, "use")
        os.mkdir(use)
        with open(os.path.join(use, "Use.java"), "w") as f:
            f.write(jar["program"])
        java.run("javac", ["-cp", classes, "-d", use, "Use.java"], cwd=use)
        printed = java.run("java", ["-cp", classes + os.pathsep + use, "Use"]).splitlines()
        for pattern in jar["expected"]:
            check(any(re.match(pattern, line) for line in printed), f"a line matching {pattern!r} in {printed!r}")
    run.__name__ = f"a package renamed in the classes of {jar['name']}, then used by a new program"
    return run


for jar in JARS:
    case(jar_case(jar))

PROGRAM = None


def main():
    global PROGRAM
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True, help="the command that runs the program")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--emulated", action="store_true", help="the program runs under an emulator")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this")
    options = parser.parse_args()
    PROGRAM = program_command(options.program)
    reason = None
    if options.platform == "windows":
        reason = "runs natively only: the JVM here is a Linux one, the program a Windows one under wine"
    elif is_emulated(PROGRAM, options.emulated):
        reason = "runs natively only: the program runs under an emulator"

    state = private_state_folder()
    passed = failed = skipped = 0
    for function in CASES:
        title = function.__name__.replace("_", " ")
        if options.filter and options.filter not in title:
            continue
        if reason:
            print(f"SKIP {title}: {reason}")
            skipped += 1
            continue
        folder = tempfile.mkdtemp(prefix="prefixed-replace-java-")
        try:
            function(folder)
            print(f"PASS {title}")
            passed += 1
        except Skip as skip:
            print(f"SKIP {title}: {skip}")
            skipped += 1
        except Failure as failure:
            print(f"FAIL {title}: {failure}")
            failed += 1
        except Exception:
            print(f"FAIL {title}: {traceback.format_exc()}")
            failed += 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        sys.stdout.flush()
    shutil.rmtree(state, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
