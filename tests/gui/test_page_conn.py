#!/usr/bin/env python3
"""The connections shelf and the connection wizard in the real window against the real
back end: saved rows, the filter, delete, session cards and their order, overlapping
loads, Connect & Save and Update on a real OpenSSH server."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagerig import main, wait_until  # noqa: E402
from sshdrig import Sshd  # noqa: E402
from test_page_ssh import TerminalTest  # noqa: E402

SAVED_NAMES = "return [...document.querySelectorAll('#shelf-saved-list .saved-name')].map(e => e.textContent);"
CARD_IDS = "return [...document.querySelectorAll('#shelf-active-list .connection-card')].map(e => e.dataset.id);"
MODAL_SHOWN = "document.getElementById('modal-overlay').style.display === 'flex'"


def save(page, name, host, user="ops", port=22, color=None):
    r = page.invoke("save_ssh_host", {"name": name, "host": host, "user": user, "pass": "pw-1", "port": port,
                                      "color": color})
    assert r == {"ok": None}, r


def hosts(page):
    return list(page.invoke("get_app_config")["ok"]["hosts"].values())


class Shelf(TerminalTest):
    def reload(self, page):
        page.js_async("ConnStore.load().then(() => { ConnRender.render(); arguments[0](); });")

    def test_saved_rows_filter_and_delete(self):
        page = self.start()
        self.assertEqual(page.js(SAVED_NAMES), [])
        self.assertEqual(page.text("shelf-saved-list"), "No profiles")
        save(page, "beta", "10.0.0.2")
        save(page, "Alpha", "Db.Example.ORG", color="#ff0000")
        save(page, "gamma", "10.0.0.3")
        self.reload(page)
        self.assertEqual(page.js(SAVED_NAMES), ["Alpha", "beta", "gamma"])
        self.assertEqual(page.js("return document.querySelector('#shelf-saved-list .saved-name').style.color;"),
                         "rgb(255, 0, 0)")
        self.assertEqual(page.js("return [...document.querySelectorAll('#shelf-saved-list .saved-meta')]"
                                 ".map(e => e.textContent);"), ["Db.Example.ORG", "10.0.0.2", "10.0.0.3"])
        # The page never holds a saved password.
        self.assertEqual(page.js("return JSON.stringify(ConnStore.items).indexOf('pw-1');"), -1)
        page.js_async("requestAnimationFrame(() => setTimeout(arguments[0], 100));")
        page.screenshot("page-conn-saved.png")

        for typed, expect in (("ALP", ["Alpha"]), ("example.org", ["Alpha"]), ("EXAMPLE", ["Alpha"]),
                              ("10.0.0", ["beta", "gamma"]), ("zzz", [])):
            page.clear("shelf-filter")
            page.type("shelf-filter", typed)
            self.assertEqual(page.js(SAVED_NAMES), expect, typed)
        self.assertEqual(page.text("shelf-saved-list"), "No profiles")
        page.clear("shelf-filter")
        page.type("shelf-filter", "BET")

        # Cancel keeps the host; OK deletes it. Neither opens a session.
        page.js("document.querySelector('#shelf-saved-list .btn-del').click();")
        page.wait(MODAL_SHOWN, what="delete question")
        self.assertEqual(page.text("modal-title"), "Confirm Delete")
        self.assertEqual(page.text("modal-body"), 'Delete profile "beta"?')
        page.click("modal-btn-cancel")
        page.js("document.querySelector('#shelf-saved-list .btn-del').click();")
        page.wait(MODAL_SHOWN, what="delete question")
        page.click("modal-btn-ok")
        wait_until(lambda: sorted(h["name"] for h in hosts(page)) == ["Alpha", "gamma"], 10, what="beta deleted")
        page.clear("shelf-filter")
        page.type("shelf-filter", "a")
        self.assertEqual(page.js(SAVED_NAMES), ["Alpha", "gamma"])
        self.assertEqual(page.js("return Object.keys(AppState.ssh.sessions).length;"), 0)

    def test_cards_order_and_overlapping_loads(self):
        page = self.start()
        self.assertEqual(page.js(CARD_IDS), ["local_static"])
        self.assertEqual(page.js("return document.querySelector('.connection-card .conn-status').style.color;"),
                         "rgb(139, 233, 253)")
        self.assertEqual(page.js("return getComputedStyle(document.querySelector('.connection-card .btn-end'))"
                                 ".visibility;"), "hidden")
        ids = page.js("""
            const add = n => Connections.add('sess_' + n, n, 'ssh', 'quick_connect');
            ['a', 'b', 'c'].forEach(add);
            return ConnStore.items.map(i => i.id);""")
        self.assertEqual(ids, ["local_static", "sess_a", "sess_b", "sess_c"])
        # A card moved to the end lands behind its target, one moved to the front before it.
        page.js("ConnStore.reorderActive('sess_a', 'sess_c'); ConnRender.render();")
        self.assertEqual(page.js(CARD_IDS), ["local_static", "sess_b", "sess_c", "sess_a"])
        page.js("ConnStore.reorderActive('sess_a', 'sess_b'); ConnStore.reorderActive('sess_b', 'sess_b');"
                "ConnRender.render();")
        self.assertEqual(page.js(CARD_IDS), ["local_static", "sess_a", "sess_b", "sess_c"])

        # Two loads at once, the first answered last: the newer answer stays, and a
        # session added while both were running is kept.
        save(page, "first", "10.0.0.1")
        page.js_async("""
            const done = arguments[0], real = window.invoke;
            let calls = 0;
            window.invoke = function (cmd, args) {
              const p = real(cmd, args);
              if (cmd !== 'get_app_config') return p;
              calls++;
              return calls === 1 ? p.then(v => new Promise(r => setTimeout(() => r(v), 600))) : p;
            };
            const slow = ConnStore.load();
            real('save_ssh_host', {name: 'second', host: '10.0.0.2', user: 'ops', pass: '', port: 22, color: null})
              .then(() => {
                Connections.add('sess_d', 'd', 'ssh', 'quick_connect');
                return Promise.all([slow, ConnStore.load()]);
              })
              .then(() => { window.invoke = real; ConnRender.render(); done(); });""")
        self.assertEqual(page.js(SAVED_NAMES), ["first", "second"])
        self.assertEqual(page.js(CARD_IDS), ["local_static", "sess_a", "sess_b", "sess_c", "sess_d"])
        self.assertEqual(page.js("return ConnStore.find('sess_d').status;"), "Connecting...")


class Wizard(TerminalTest):
    @classmethod
    def setUpClass(cls):
        cls.sshd = Sshd()

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()

    def open_wizard(self, page):
        page.click("shelf-add-btn")
        page.wait("document.getElementById('connection-wizard-modal').style.display === 'flex'", what="wizard")

    def fill(self, page, fields):
        for fid, text in fields.items():
            page.clear(fid)
            if text:
                page.type(fid, text)

    def test_validation_texts(self):
        page = self.start()
        self.open_wizard(page)
        self.assertEqual(page.text("wiz-btn-connect"), "Connect")
        for fields, message in (({"wiz-host": "", "wiz-user": "u"}, "Host is required"),
                                ({"wiz-host": "h", "wiz-user": "  "}, "User is required"),
                                ({"wiz-user": "u", "wiz-port": "70000"}, "Port must be a whole number from 1 to 65535"),
                                ({"wiz-port": "22x"}, "Port must be a whole number from 1 to 65535"),
                                ({"wiz-port": "0"}, "Port must be a whole number from 1 to 65535")):
            self.fill(page, fields)
            page.click("wiz-btn-save-connect")
            self.assertEqual(page.alert_text(), message)
            page.accept_alert()
        self.assertEqual(hosts(page), [])
        page.screenshot("page-conn-wizard.png")
        page.click("wiz-btn-cancel")
        self.assertFalse(page.displayed("connection-wizard-modal"))
        self.assertEqual(page.js("return Object.keys(AppState.ssh.sessions).length;"), 0)

    def test_connect_and_save_then_update(self):
        page = self.start()
        # An earlier host with the same address and user must not be the one connected.
        save(page, "Aaa earlier", "127.0.0.1", user=Sshd.USER, port=1)
        page.js_async("ConnStore.load().then(() => { ConnRender.render(); arguments[0](); });")
        self.open_wizard(page)
        self.fill(page, {"wiz-name": "  lab  ", "wiz-host": " 127.0.0.1 ", "wiz-port": str(self.sshd.port),
                         "wiz-user": Sshd.USER, "wiz-pass": Sshd.PASSWORD})
        page.js("const c = document.getElementById('wiz-color'); c.value = '#12ab34';")
        page.click("wiz-btn-save-connect")
        self.wait_screen(page, "Authenticated.")
        self.assertFalse(page.displayed("connection-wizard-modal"))
        self.assertEqual(page.value("wiz-pass"), "")
        (lab,) = [h for h in hosts(page) if h["name"] == "lab"]
        sid = page.js("return AppState.ssh.activeSessionId;")
        self.assertEqual(page.js("return AppState.ssh.sessions[arguments[0]].hostId;", sid), lab["id"])
        self.assertEqual(page.js("return document.querySelector('.connection-card[data-id=\"' + arguments[0] + '\"]"
                                 " .conn-name').style.color;", sid), "rgb(18, 171, 52)")

        page = self.restart()  # persisted with its colour
        (lab,) = [h for h in hosts(page) if h["name"] == "lab"]
        self.assertEqual((lab["hostname"], lab["port"], lab["color"]), ("127.0.0.1", self.sshd.port, "#12ab34"))

        def edit():
            page.js("[...document.querySelectorAll('#shelf-saved-list li')]"
                    ".find(li => li.querySelector('.saved-name').textContent === 'lab').querySelector('.btn-edit').click();")
            page.wait("document.getElementById('connection-wizard-modal').style.display === 'flex'", what="wizard")

        edit()
        self.assertEqual(page.text("wiz-btn-connect"), "Update")
        self.assertEqual([page.value(f) for f in ("wiz-name", "wiz-host", "wiz-port", "wiz-user", "wiz-pass",
                                                   "wiz-color")],
                         ["lab", "127.0.0.1", str(self.sshd.port), Sshd.USER, "", "#12ab34"])
        self.fill(page, {"wiz-port": "70000"})
        page.click("wiz-btn-connect")
        self.assertEqual(page.alert_text(), "Port must be a whole number from 1 to 65535")
        page.accept_alert()
        self.assertEqual([h for h in hosts(page) if h["name"] == "lab"], [lab])

        # The name alone, password field empty: same id, the saved password still works.
        self.fill(page, {"wiz-name": "lab renamed", "wiz-port": str(self.sshd.port)})
        page.click("wiz-btn-connect")
        page.wait("document.getElementById('connection-wizard-modal').style.display === 'none'", what="wizard closed")
        (renamed,) = [h for h in hosts(page) if h["id"] == lab["id"]]
        self.assertEqual(renamed["name"], "lab renamed")
        self.assertEqual(renamed["password"], lab["password"])
        self.assertEqual((renamed["group"], renamed["enable_monitoring"], renamed["color"]),
                         (lab["group"], lab["enable_monitoring"], "#12ab34"))
        self.assertIn("lab renamed", page.js(SAVED_NAMES))
        page.js("[...document.querySelectorAll('#shelf-saved-list li')]"
                ".find(li => li.querySelector('.saved-name').textContent === 'lab renamed').click();")
        self.wait_screen(page, "Authenticated.")
        page.screenshot("page-conn-after-update.png")

    def test_connect_and_save_from_an_edit_keeps_the_password(self):
        page = self.start()
        r = page.invoke("save_ssh_host", {"name": "lab", "host": "127.0.0.1", "user": Sshd.USER,
                                          "pass": Sshd.PASSWORD, "port": self.sshd.port, "color": None})
        self.assertEqual(r, {"ok": None})
        page.js_async("ConnStore.load().then(() => { ConnRender.render(); arguments[0](); });")
        (lab,) = hosts(page)
        page.js("[...document.querySelectorAll('#shelf-saved-list li')]"
                ".find(li => li.querySelector('.saved-name').textContent === 'lab').querySelector('.btn-edit').click();")
        page.wait("document.getElementById('connection-wizard-modal').style.display === 'flex'", what="wizard")
        self.assertEqual(page.value("wiz-pass"), "")
        self.fill(page, {"wiz-name": "lab copy"})
        page.click("wiz-btn-save-connect")
        self.wait_screen(page, "Authenticated.")
        (copy,) = [h for h in hosts(page) if h["name"] == "lab copy"]
        self.assertNotEqual(copy["id"], lab["id"])
        self.assertEqual(copy["password"], Sshd.PASSWORD)
        self.assertEqual([h for h in hosts(page) if h["id"] == lab["id"]], [lab])
        self.assertEqual(page.js("return AppState.ssh.sessions[AppState.ssh.activeSessionId].hostId;"), copy["id"])
        # The password never reached the page.
        self.assertEqual(page.js("return JSON.stringify(ConnStore.items).indexOf(arguments[0]);", Sshd.PASSWORD), -1)

        # A new connection after that edit starts without a host to take a password from.
        self.open_wizard(page)
        self.fill(page, {"wiz-name": "fresh", "wiz-host": "127.0.0.1", "wiz-port": str(self.sshd.port),
                         "wiz-user": Sshd.USER})
        page.click("wiz-btn-save-connect")
        wait_until(lambda: [h["password"] for h in hosts(page) if h["name"] == "fresh"] == [""], 20,
                   what="the new host saved without a password")


if __name__ == "__main__":
    main()
