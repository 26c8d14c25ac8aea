"""The web console's pages in a real browser: Debian's chromium, headless, driven through
chromedriver by python3-selenium, against vmrgw on vmrsim serve. The browser logs in with
HTTP Basic (its Authorization header set for every request the page makes, its event
stream too), and the tests look for what a user sees: the values and states by their
data- attributes, the forms by their labels and names."""

import base64
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import SOURCE_DIR, VMRSIM, WEB_USERS, Served, WebGateway, board_table, packets, registers_of, wait_until

CHROMIUM = os.environ.get("VMR_TEST_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = os.environ.get("VMR_TEST_CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"
SCREENSHOTS = os.environ.get("VMR_SCREENSHOTS_DIR")

POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
POSITION2 = {"name": "axis2/position", "read": "get_real_52", "axis": 2, "every_ms": 20, "register": 104}
SPEED = {"name": "speed", "read": "get_long_53", "axis": 2, "every_ms": 50, "register": 110}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
MOVE2 = {"name": "axis2/move", "write": "ax_real_15", "axis": 2, "register": 1004}
HOUSE = SOURCE_DIR / "examples/house.hpgl"
WAIT = 60  # seconds: generous, for a loaded 2-core machine and sanitizer builds


class Page:
    """The browser as one user of one gateway: opens its pages, reads what they show."""

    def __init__(self, driver, console, user, downloads):
        self.driver = driver
        self.console = console
        self.downloads = downloads
        token = base64.b64encode(f"{user}:{WEB_USERS[user][1]}".encode()).decode()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": f"Basic {token}"}})
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})

    def open(self, path):
        self.driver.get(self.console.url + path)
        # Live, and the first snapshot shown: a value is there.
        self.wait(lambda: self.run("return document.querySelector('.link.live') !== null && "
                                   "document.querySelector('[data-point]') !== null"), f"{path}: no live events")

    def run(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def wait(self, condition, what, timeout=WAIT):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda driver: condition(), what)

    def value(self, key):
        """(text, data-fresh) of the value shown for "N/NAME", or None when none is."""
        found = self.run("const e = document.querySelector(`[data-point=\"${arguments[0]}\"]`);"
                         "return e && [e.textContent, e.dataset.fresh];", key)
        return tuple(found) if found else None

    def state(self, number):
        return self.run("const e = document.querySelector(`[data-state=\"${arguments[0]}\"]`);"
                        "return e && e.textContent;", number)

    def form(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, f'form[aria-label="{name}"]')

    def field(self, label, within=None):
        """The field a label names, found as a screen reader would: by the label's text."""
        place = within or self.driver
        for candidate in place.find_elements(By.TAG_NAME, "label"):
            if candidate.text == label:
                target = candidate.get_attribute("for")
                return self.driver.find_element(By.ID, target) if target else candidate.find_element(
                    By.CSS_SELECTOR, "input")
        raise AssertionError(f"no field labeled {label!r}")

    def button(self, name, within=None):
        matches = [button for button in (within or self.driver).find_elements(By.TAG_NAME, "button")
                   if button.text == name]
        assert len(matches) == 1, f"{len(matches)} buttons named {name!r}"
        return matches[0]

    def download(self, link_name, suffix):
        """Clicks the link and gives the text of the file it downloads (then removed, so
        that the next one, perhaps of the same name, is told from it)."""
        self.driver.find_element(By.LINK_TEXT, link_name).click()
        done = wait_until(lambda: [path for path in self.downloads.iterdir() if path.name.endswith(suffix)],
                          f"{link_name} downloaded nothing", timeout=WAIT)
        text = done[0].read_text()
        done[0].unlink()
        return text

    def screenshot(self, name):
        """At 1280x800, into VMR_SCREENSHOTS_DIR when it is set."""
        if not SCREENSHOTS:
            return
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        # A chart is drawn again at the new size before it is taken.
        self.wait(lambda: self.run("const c = document.querySelector('canvas'); return innerHeight === 800 && "
                                   "(!c || (c.width === c.clientWidth && c.height === c.clientHeight));"),
                  "the page never took its new size")
        pathlib.Path(SCREENSHOTS).mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(pathlib.Path(SCREENSHOTS) / f"{name}.png"))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


@pytest.fixture(scope="module")
def driver():
    options = Options()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="vmr-chromium-")
    for argument in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={profile}", "--window-size=1280,800"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # root's chromium refuses to start with its sandbox
    # The browser is not ours: none of the sanitizer runtime a sanitizer build preloads for
    # the tests' python3 is loaded into it.
    plain = {name: value for name, value in os.environ.items()
             if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")}
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER, env=plain), options=options)
    browser.set_script_timeout(WAIT)
    yield browser
    browser.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def login(driver, tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()

    def as_user(console, user):
        return Page(driver, console, user, downloads)

    yield as_user
    driver.get("about:blank")  # no page of this test's gateway stays open into the next


def number_of(text):
    return float(text) if text else None


def shows(page, key, number, fresh="true"):
    """Whether the page shows `number` for "N/NAME" (in whatever digits the API wrote it)."""
    shown = page.value(key)
    return shown is not None and number_of(shown[0]) == number and shown[1] == fresh


def text_board(number, points):
    """A board whose character mailbox the gateway owns too: its text console."""
    return board_table(number, points).replace(f"number = {number}\n", f"number = {number}\ntext = true\n")


def test_the_overview_shows_every_board_live_and_what_is_no_longer_fresh(tmp_path, login):
    board = Served(tmp_path / "region", boards=(0, 1, 2))
    console = WebGateway(tmp_path, [board_table(0, [POSITION, POSITION2, SPEED, MOVE, MOVE2]),
                                    board_table(1, [POSITION, MOVE], unit=5), text_board(2, [POSITION, SPEED])],
                         board.path)
    page = login(console, "vera")
    page.open("/")
    page.wait(lambda: [page.state(number) for number in (0, 1, 2)] == ["ok"] * 3, "the states never said ok")
    # The value as the API gives it: a float64 keeps its ".0", an int32 is an integer.
    page.wait(lambda: page.value("0/axis1/position") == ("0.0", "true"), "no fresh position")
    assert page.value("0/speed") == ("2", "true")
    # A long move (about ten seconds): the page shows the axis on its way, then at its end.
    modbus = console.client()
    assert not modbus.write_registers(1000, registers_of(412500.0), slave=1).isError()
    page.wait(lambda: 0 < number_of(page.value("0/axis1/position")[0]) < 412500, "the move was never seen under way")
    assert not modbus.write_registers(1004, registers_of(-150000.0), slave=1).isError()
    page.wait(lambda: shows(page, "0/axis1/position", 412500), "the move's end was never shown")
    page.wait(lambda: shows(page, "0/axis2/position", -150000), "the second axis never arrived")
    assert page.value("1/axis1/position") == ("0.0", "true")
    modbus.close()
    links = {link.text: link.get_attribute("href") for link in page.driver.find_elements(By.TAG_NAME, "a")}
    assert links["Board 0"] == console.url + "/boards/0" and links["Board 1"] == console.url + "/boards/1"
    assert links["Chart"] == console.url + "/chart"
    page.screenshot("overview")
    # A board that has gone: its state says so and none of its values is fresh; back
    # again, they are.
    board.stop()
    page.wait(lambda: all(page.state(number) not in ("ok", "", None) for number in (0, 1, 2)), "a state stayed ok")
    assert shows(page, "0/axis1/position", 412500, fresh="false")
    assert page.value("1/axis1/position") == ("0.0", "false")
    board = Served(tmp_path / "region", boards=(0, 1, 2))
    page.wait(lambda: page.state(0) == "ok" and page.value("0/axis1/position")[1] == "true", "never fresh again")


@pytest.mark.parametrize("user, commands, offered", [
    ("olga", True, True),
    ("olga", False, False),
    ("vera", True, False),
])
def test_a_board_s_forms_are_offered_to_operators_when_commands_are_on(tmp_path, login, user, commands, offered):
    board = Served(tmp_path / "region")
    console = WebGateway(tmp_path, [text_board(0, [POSITION, MOVE])], board.path, commands=commands)
    page = login(console, user)
    page.open("/boards/0")
    page.wait(lambda: page.value("0/axis1/position") == ("0.0", "true"), "no position on the board's page")
    forms = {form.get_attribute("aria-label") for form in page.driver.find_elements(By.TAG_NAME, "form")}
    assert ({"Write axis1/move", "Text console"} <= forms) == offered
    assert ("Plot download" in forms) == (user == "olga")


@pytest.fixture
def operator_page(tmp_path, login):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    console = WebGateway(tmp_path, [text_board(0, [POSITION, MOVE])], board.path, commands=True)
    page = login(console, "olga")
    page.open("/boards/0")
    page.wait(lambda: page.value("0/axis1/position") == ("0.0", "true"), "no position on the board's page")
    return page, transcript


def characters(transcript):
    """The characters the board took, in order."""
    taken = bytearray()
    for line in transcript.read_text().splitlines():
        words = line.split(";")[0].split()
        if len(words) > 3 and words[2] == "char":
            taken += bytes(int(word, 16) for word in words[3:])
    return bytes(taken)


def test_an_operator_moves_the_axis_from_its_form(operator_page):
    page, transcript = operator_page
    form = page.form("Write axis1/move")
    outcome = form.find_element(By.CSS_SELECTOR, '[role="status"]')
    page.field("axis1/move", form).send_keys("2500.5")
    page.button("Send", form).click()
    page.wait(lambda: outcome.text.startswith("ok"), "the write's outcome never said ok")
    page.wait(lambda: shows(page, "0/axis1/position", 2500.5), "the axis never got there")
    # The write point shows the value last written (never polled: never fresh).
    page.wait(lambda: shows(page, "0/axis1/move", 2500.5, fresh="false"), "the value written is not shown")
    moves = packets(transcript, 0x15)
    assert len(moves) == 1 and moves[0][-8:] == list(struct.pack("<d", 2500.5))


def test_the_text_console_shows_each_line_and_its_reply(operator_page):
    page, transcript = operator_page
    form = page.form("Text console")
    log = page.driver.find_element(By.CSS_SELECTOR, '[role="log"]')
    for line, seen in (("version", "firmware"), ("download", "loader's work")):
        page.field("Command", form).send_keys(line)
        page.button("Send", form).click()
        page.wait(lambda: seen in log.text, f"no answer to {line!r} in the log: {log.text!r}")
        assert line in log.text.splitlines()
    assert b"version\r" in characters(transcript) and b"download" not in characters(transcript)


def test_a_plot_is_previewed_inline_then_downloaded_to_the_board(operator_page, tmp_path):
    page, transcript = operator_page
    form = page.form("Plot download")
    outcome = form.find_element(By.CSS_SELECTOR, '[role="status"]')

    def preview(path):
        page.field("Plot file", form).send_keys(str(path))
        page.button("Preview", form).click()

    # The preview is vmrsim's own picture of the file, inline.
    drawn = tmp_path / "house.svg"
    subprocess.run([VMRSIM, "plot", str(HOUSE), "--out", str(drawn)], check=True, capture_output=True, timeout=60)
    preview(HOUSE)
    page.wait(lambda: "everything drawn" in outcome.text, f"no preview: {outcome.text!r}")
    shown = page.run("return [...document.querySelectorAll('.preview svg path')]"
                     ".map((p) => [p.getAttribute('stroke'), p.getAttribute('d')]);")
    paths = [[path.get("stroke"), path.get("d")]
             for path in ElementTree.parse(drawn).iter("{http://www.w3.org/2000/svg}path")]
    assert shown == paths and paths
    # What could not be drawn is said; a file loader refuses is refused with its reason.
    partly = tmp_path / "partly.hpgl"
    partly.write_bytes(b"IN;SP1;PU0,0;PD100,100;PE<=abc;SP0;\n")
    preview(partly)
    page.wait(lambda: "not drawn" in outcome.text and "PE" in outcome.text, f"no not-drawn line: {outcome.text!r}")
    refused = tmp_path / "refused.hpgl"
    refused.write_bytes(b"\x1b%0BIN;SP1;PU0,0;\n")
    preview(refused)
    page.wait(lambda: "escape" in outcome.text.lower(), f"no refusal: {outcome.text!r}")
    assert not page.run("return document.querySelector('.preview svg') !== null")
    # The download: the board takes the file after its command, each line ended by a line
    # feed alone (as a download sends them), then the end mark.
    page.field("Plot file", form).send_keys(str(HOUSE))
    page.button("Download", form).click()
    page.wait(lambda: "download done" in outcome.text, f"the download never ended: {outcome.text!r}")
    assert b"download\r" + HOUSE.read_bytes().replace(b"\r\n", b"\n") + b"\x1a" in characters(transcript)


def csv_rows(text):
    lines = text.splitlines()
    return lines[0].split(","), [line.split(",") for line in lines[1:]]


def test_the_chart_grows_while_the_axes_move_holds_on_pause_and_gives_what_it_shows(tmp_path, login):
    board = Served(tmp_path / "region", boards=(0, 1))
    console = WebGateway(tmp_path, [board_table(0, [POSITION, POSITION2, SPEED, MOVE, MOVE2]),
                                    board_table(1, [POSITION], unit=5)], board.path)
    page = login(console, "vera")
    page.open("/chart")
    boards = {fieldset.find_element(By.TAG_NAME, "legend").text: fieldset
              for fieldset in page.driver.find_elements(By.TAG_NAME, "fieldset")}
    assert sorted(boards) == ["Board 0", "Board 1"]
    assert [label.text for label in boards["Board 0"].find_elements(By.TAG_NAME, "label")] == \
        ["axis1/position", "axis2/position", "speed"]
    page.field("axis1/position", boards["Board 0"]).click()
    page.field("axis2/position", boards["Board 0"]).click()
    modbus = console.client()
    assert not modbus.write_registers(1000, registers_of(412500.0), slave=1).isError()
    assert not modbus.write_registers(1004, registers_of(-206250.0), slave=1).isError()
    # The chart grows as the axes move: a CSV has more rows than the one before.
    header, first = csv_rows(page.download("CSV", ".csv"))
    assert header == ["time", "0/axis1/position", "0/axis2/position"]
    wait_until(lambda: len(csv_rows(page.download("CSV", ".csv"))[1]) > len(first), "the chart never grew",
               timeout=WAIT, interval=0.5)
    page.wait(lambda: shows(page, "0/axis1/position", 412500), "the first move never ended")
    # Paused, it holds what it shows while the axis moves back.
    pause = page.button("Pause")
    pause.click()
    assert pause.get_attribute("aria-pressed") == "true"
    held = page.download("CSV", ".csv")
    assert not modbus.write_registers(1000, registers_of(-412500.0), slave=1).isError()
    page.wait(lambda: page.value("0/axis1/position") == ("0.0", "true"), "the return never came to the page")
    assert page.download("CSV", ".csv") == held
    # Live again: the return is there.
    pause.click()
    assert pause.get_attribute("aria-pressed") == "false"
    wait_until(lambda: [float(cell) for cell in csv_rows(page.download("CSV", ".csv"))[1][-1][1:]] == [0, -206250],
               "the return is not in what is shown", timeout=WAIT, interval=0.5)
    page.button("Zoom in").click()
    assert page.driver.find_element(By.ID, "span").text == "last 30 s"
    modbus.close()
    page.screenshot("chart")


def test_every_page_fits_a_narrow_screen(tmp_path, login):
    board = Served(tmp_path / "region", boards=(0, 1))
    console = WebGateway(tmp_path, [text_board(0, [POSITION, POSITION2, SPEED, MOVE, MOVE2]),
                                    board_table(1, [POSITION], unit=5)], board.path, commands=True)
    page = login(console, "olga")
    page.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 360, "height": 740, "deviceScaleFactor": 1, "mobile": True})
    try:
        for path in ("/", "/boards/0", "/chart"):
            page.open(path)
            # Nothing wider than the screen: no sideways scrolling.
            widths = page.run("return [innerWidth, document.documentElement.scrollWidth];")
            assert widths[0] == 360 and widths[1] <= 360, f"{path}: {widths[1]} px wide"
    finally:
        page.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
