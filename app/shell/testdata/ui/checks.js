console.log("QV module ran; bridge " + typeof window.__QV__ + " server " + window.__QV_TEST_SERVER__);
document.getElementById("log").textContent = "module ran; bridge " + typeof window.__QV__;
window.__QV__.core.invoke("close_db", {}).then(v => console.log("QV close_db " + JSON.stringify(v)), e => console.log("QV close_db error " + e));
window.__QV__.core.invoke("nope", {}).then(v => console.log("QV nope " + JSON.stringify(v)), e => console.log("QV nope error " + e));
window.__QV__.core.invoke("get", {id: 1}).then(v => console.log("QV get " + JSON.stringify(v)), e => console.log("QV get error " + e));
console.log("QV ls " + localStorage.getItem("k"));
localStorage.setItem("k", "v" + Date.now());
