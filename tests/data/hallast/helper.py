#!/usr/bin/python3
# A scripted authentication helper: keeps its users in the file named by -db (one line a user:
# "name<TAB>password<TAB>attributes"), answers check, lookup, set, search and del, and notes every
# request line in <db>.log. A check compares the password as stored; when <db>.hold is there it
# decides its answer, writes <db>.held and waits for a line on the pipe <db>.gate before answering.
import fnmatch
import os
import sys

args = sys.argv[1:]
db = args[args.index("-db") + 1] if "-db" in args else "helper_users.txt"


def load():
    users = {}
    try:
        with open(db) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 3:
                    users[parts[0]] = (parts[1], parts[2])
    except FileNotFoundError:
        pass
    return users


def save(users):
    with open(db + ".tmp", "w") as f:
        for name, (password, attrs) in users.items():
            f.write("%s\t%s\t%s\n" % (name, password, attrs))
    os.replace(db + ".tmp", db)


for line in sys.stdin:
    line = line.rstrip("\r\n")
    with open(db + ".log", "a") as log:
        log.write(line + "\n")
    words = line.split(" ")
    verb = words[0].lower() if words else ""
    user = words[1] if len(words) > 1 else ""
    users = load()
    if verb == "check":
        password = words[2] if len(words) > 2 else ""
        known = user in users and users[user][0] == password
        if os.path.exists(db + ".hold"):
            os.remove(db + ".hold")
            open(db + ".held", "w").close()
            with open(db + ".gate") as gate:
                gate.readline()
        if known:
            print("+OK %s config 0 %s" % (user, users[user][1]))
        else:
            print("-ERR %s login failed" % user)
    elif verb == "lookup":
        if user in users:
            print("+OK %s config 0 %s" % (user, users[user][1]))
        else:
            print("-ERR %s no such user" % user)
    elif verb == "set":
        password = words[2] if len(words) > 2 else ""
        attrs = " ".join(words[3:])
        if password == "(NULL)":
            password = users.get(user, ("", ""))[0]
        users[user] = (password, attrs)
        save(users)
        print("+OK %s saved" % user)
    elif verb == "search":
        for name in users:
            if fnmatch.fnmatch(name, user) or fnmatch.fnmatch(name + "@localhost", user):
                print("+DATA %s" % name)
        print("+OK search done")
    elif verb == "del":
        if user in users:
            del users[user]
            save(users)
            print("+OK %s deleted" % user)
        else:
            print("-ERR %s no such user" % user)
    elif verb in ("exit", "quit"):
        print("+OK exiting")
        sys.stdout.flush()
        break
    else:
        print("-ERR %s not supported" % verb)
    sys.stdout.flush()
