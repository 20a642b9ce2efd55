// Sample browser application: shows that scripts from this origin run under the server's policy.
document.getElementById("status").textContent = "Ready.";
